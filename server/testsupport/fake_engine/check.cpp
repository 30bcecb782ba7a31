// A table check: it records its settings and answers scripted results. Unscripted, checks 5
// and 8 without a component refuse to run, as the engine's do, and every other run finds
// nothing ("[]"); a script of GetResultJson hands out its "msg" as the result text.
#include <lodebase/exchange.h>

#include <cstdio>
#include <cstdlib>

#include "catalogue.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

class FakeCheck final : public Object<IGeoTableCheck> {
 public:
  FakeCheck(const GUID& tableId, int32_t number) : tableId_(tableId), number_(number) {}

  void SetCheckDouble(double value) override { Call call("SetCheckDouble(" + Number(value) + ")", tableId_); }
  void SetCheckInteger(int32_t value) override {
    Call call("SetCheckInteger(" + std::to_string(value) + ")", tableId_);
  }
  HRESULT SetCheckColumn(const GUID&) override { return NotAvailable("SetCheckColumn"); }
  void SetCheckComponent(const GUID& columnId, const GUID& tableId) override {
    Call call("SetCheckComponent(" + IdText(columnId) + "," + IdText(tableId) + ")", tableId_);
    component_ = true;
  }
  HRESULT RunCheck() override {
    Call call("RunCheck", tableId_);
    if (call.answer()) return Answer(*call.answer());
    // The engine finds no component column to check and says nothing more.
    if ((number_ == 5 || number_ == 8) && !component_) return E_SEQUENCE_OPERATIONS;
    return S_OK;
  }
  HRESULT Reserved() override { return S_FALSE; }
  HRESULT GetResult(LbStr* text) override { return NotAvailable("GetResult", text); }
  HRESULT GetResultJson(LbStr* text) override {
    *text = nullptr;
    Call call("GetResultJson", tableId_);
    if (call.answer()) return Answer(*call.answer(), text);
    *text = NewString("[]");
    return S_OK;
  }

 private:
  // A double as the journal shows it: the shortest text that reads back ("2.5", "0").
  static std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    for (int digits = 1; digits <= 17; ++digits) {
      std::snprintf(text, sizeof text, "%.*g", digits, value);
      if (std::strtod(text, nullptr) == value) break;
    }
    return text;
  }
  std::string className() const override { return "TGeoCheck"; }

  const GUID tableId_;
  const int32_t number_;
  bool component_ = false;
};

}  // namespace

lode::Ref<IGeoTableCheck> NewCheckObject(const GUID& tableId, int32_t number) {
  return lode::Ref<IGeoTableCheck>::Adopt(new FakeCheck(tableId, number));
}

}  // namespace fake
