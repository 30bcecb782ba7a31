// JSON text read and copied as text, without building values: the stores check, list and
// serve records of up to a few megabytes this way, in about their own size of memory, where
// a parsed value takes some fifty times that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Util::JsonText {

// A member of an object as it stands in the text: its key between the quotes (escapes as
// written) and its value's text.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The members of text in order, when text is one JSON object (RFC 8259, white space
// around it allowed); none otherwise, with the reason in error. Texts are not checked for
// UTF-8: a record stored with bytes that are none is still read.
std::optional<std::vector<Member>> ObjectMembers(std::string_view text, std::string* error = nullptr);

// How deeply a valid JSON value nests: 0 for a text, number, true, false or null; each array
// or object around adds one. A text that is no JSON value answers its deepest nesting so far.
std::size_t Depth(std::string_view value);

// Whether every text of a valid JSON value, member names included, is UTF-8 once its
// escapes are read: no bytes that are no UTF-8, no escaped surrogate without its pair.
bool IsUtf8Throughout(std::string_view value);

// The last member of members named key (as a parser keeps it); none when there is none.
std::optional<std::string_view> Find(const std::vector<Member>& members, std::string_view key);

// The members with scalar values (text, number, true, false, null) that end the object whose
// text ends with tail, read backwards from its closing brace; they stop at the first member
// whose value is an array or object, or where tail begins. whole: tail reaches the object's
// opening brace, so these are all its members. None when tail does not end as an object
// does. Nothing before the members read is checked.
struct Tail {
  std::vector<Member> members;  // in text order
  bool whole = false;
};
std::optional<Tail> TrailingScalars(std::string_view tail, bool tailIsWholeText);

// Appends a valid JSON value compactly: no white space outside texts; with escapeNonAscii
// every character past U+007F in a text as \uXXXX (two escapes past U+FFFF), a byte that
// is no UTF-8 as \ufffd; as the server's JSON replies write a value, for a text that a
// compact writer made.
void AppendCompact(std::string& out, std::string_view value, bool escapeNonAscii);

}  // namespace Util::JsonText
