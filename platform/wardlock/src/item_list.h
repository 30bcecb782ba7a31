// The lists the connector hands out: the items in the order they were read; an index out of
// range answers 1 with the item emptied.
#pragma once

#include <cstdint>
#include <vector>

namespace wardlock::detail {

template <class Item, class Interface>
class TItemList : public Interface {
 public:
  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  int32_t Get(int32_t index, Item& item) const override {
    item = Item{};
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return 1;
    item = items_[index];
    return 0;
  }
  std::vector<Item> items_;
};

}  // namespace wardlock::detail
