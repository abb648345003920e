/*
 * Looks up and appends members of object values, scanning linearly from the back.
 */
#include "core/value.h"

namespace kelvra {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& obj = as_object();
  for (auto it = obj.rbegin(); it != obj.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (!is_object()) v_ = Object{};
  Object& obj = as_object();
  // Duplicates are kept; a later append may invalidate the returned reference.
  obj.emplace_back(std::move(key), std::move(v));
  return obj.back().second;
}

}  // namespace kelvra
