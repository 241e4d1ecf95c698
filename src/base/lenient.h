// The one lenient reader of peer documents: member names are matched without
// regard to letter case, unexpected members are ignored, and a missing or
// mistyped member reads as empty text, zero or an empty list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillon::lenient {

using Doc = nlohmann::json;

// Parses `text`; a body that is not JSON yields a null document and sets
// `error` (when given) to the parser's message.
Doc parse(std::string_view text, std::string* error = nullptr);

// The member `name` of `obj`, exact name first, then any letter case; a
// shared null value when `obj` is no object or has no such member.
const Doc& at(const Doc& obj, std::string_view name);

// Follows a path of member names: at(at(at(doc, a), b), c).
const Doc& path(const Doc& doc, std::initializer_list<std::string_view> names);

// Text of a string value; numbers and booleans are not text and read as "".
std::string text(const Doc& v);
// Integer of a number value, or of a string of decimal digits; otherwise 0.
int64_t integer(const Doc& v);
// Floating value of a number (or numeric string); otherwise 0.
double number(const Doc& v);
// True only for the boolean true.
bool boolean(const Doc& v);
// The array itself, or an empty array for anything else.
const Doc& list(const Doc& v);

// Shortcuts on a member.
inline std::string text(const Doc& obj, std::string_view name) { return text(at(obj, name)); }
inline int64_t integer(const Doc& obj, std::string_view name) { return integer(at(obj, name)); }
inline const Doc& list(const Doc& obj, std::string_view name) { return list(at(obj, name)); }

// Decimal integer of a text, 0 when the text is not one (a leading sign is
// allowed; nothing may follow the digits).
int64_t parseInt(std::string_view s);

}  // namespace quillon::lenient
