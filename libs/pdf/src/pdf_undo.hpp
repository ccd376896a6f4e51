#pragma once
// Changes made to a loaded document for one written file, recorded so that they
// can be undone and the next file starts from the document as loaded.
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <string>
#include <vector>

namespace pellucora_pdf {

/// An object's number and generation as one value, for sets and maps.
using Key = std::uint64_t;

inline Key key_of(QPDFObjGen og) {
  return (static_cast<Key>(static_cast<std::uint32_t>(og.getObj())) << 32) |
         static_cast<std::uint32_t>(og.getGen());
}
inline Key key_of(const QPDFObjectHandle& h) { return key_of(h.getObjGen()); }

/// Changes made for one written file, undone afterwards so the next file starts from
/// the document as loaded.
class UndoLog {
 public:
  void set_key(QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle value) {
    entries_.push_back({dict, key, -1, dict.getKey(key)});
    dict.replaceKey(key, value);
  }
  void set_item(QPDFObjectHandle array, int index, QPDFObjectHandle value) {
    entries_.push_back({array, {}, index, array.getArrayItem(index)});
    array.setArrayItem(index, value);
  }
  void undo() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->index < 0) {
        if (it->old.isNull() && !it->old.isIndirect())
          it->container.removeKey(it->key);
        else
          it->container.replaceKey(it->key, it->old);
      } else {
        it->container.setArrayItem(it->index, it->old);
      }
    }
    entries_.clear();
  }

 private:
  struct Entry {
    QPDFObjectHandle container;
    std::string key;
    int index;
    QPDFObjectHandle old;
  };
  std::vector<Entry> entries_;
};

/// Sets `dict[key]` to `value` (null removes it), through `log` when there is one.
inline void set_key(UndoLog* log, QPDFObjectHandle dict, const std::string& key, QPDFObjectHandle value) {
  if (log) log->set_key(dict, key, value);
  else dict.replaceKey(key, value);
}

}  // namespace pellucora_pdf
