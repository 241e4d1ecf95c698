// Base64 as the tokens and credentials use it: the standard alphabet for
// HTTP Basic credentials, the URL-safe one (with "=" padding) for cipher
// texts. Always one line, never wrapped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// Standard alphabet (RFC 4648 section 4), "=" padding, no line breaks.
std::string base64Std(const std::string& bytes);
// URL-safe alphabet (RFC 4648 section 5), "=" padding, no line breaks.
std::string base64Url(const std::string& bytes);

// Decodes URL-safe base64 with padding, leniently: the bytes of every
// complete 4-character group before the first character that does not fit
// (a character outside the alphabet, misplaced padding, a group cut short)
// are returned; nothing is reported. A padded group ends the input.
std::string base64UrlDecodePrefix(std::string_view text);

// Decodes URL-safe base64 without padding (a JWT segment), strictly:
// nothing for any character outside the alphabet.
std::optional<std::string> base64UrlRawDecode(std::string_view text);

// The same two decoders into `out`, whose storage is reused (no allocation
// once it is large enough). The raw one returns false, with `out`
// unspecified, where base64UrlRawDecode gives nothing.
void base64UrlDecodePrefixInto(std::string_view text, std::string& out);
bool base64UrlRawDecodeInto(std::string_view text, std::string& out);

}  // namespace quillon
