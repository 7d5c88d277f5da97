/*
 * Builds load errors in kErrorDomain and keeps header fields as an ordered vector of name and
 * value pairs, searched from the front with a compare that ignores case. Because add() merges into
 * an existing field, a name holds at most one field once all fields come through add() or set().
 * The pointer find() returns points into that vector and stays valid only until the next change to
 * the fields.
 */
#include "platform/net/http.h"

#include <cctype>

namespace net {

Error makeLoadError(long code, std::string description) {
  return Error{kErrorDomain, code, {{foundation::kLocalizedDescriptionKey, std::move(description)}}};
}

// Sizes are compared first, so strings of different length never match. Each byte is cast to
// unsigned char before std::tolower, so bytes above 127 never reach it as negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
  if (const std::string* value = find(name)) return *value;
  return std::nullopt;
}

const std::string* HTTPHeaders::find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoringCase(n, name)) return &v;
  return nullptr;
}

// The new field goes to the end, not where the old one stood: set("Accept", v) on [Accept, Host]
// leaves [Host, Accept].
void HTTPHeaders::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Only the first field with the name grows, e.g. "X: a" followed by add("X", "b") gives "X: a, b".
void HTTPHeaders::add(std::string_view name, std::string_view value) {
  for (auto& [n, v] : fields_) {
    if (equalsIgnoringCase(n, name)) {
      v += ", ";
      v += value;
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

}  // namespace net
