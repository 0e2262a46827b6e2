#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace ostrel::companion {

// Strict percent-decoding: every "%" must start two hexadecimal digits.
// Nothing when the text is not well formed.
std::optional<std::string> percentDecode(std::string_view text);

// The original text of an X-Ostrel-Filename or X-Ostrel-Folder header as
// the HTTP server hands it over. The extension percent-encodes these values;
// older releases of the server library already decode every header value
// once, so decoding again would corrupt a name such as "100%41.txt".
std::optional<std::string> headerText(std::string_view value);

// The decoded text of a request's X-Ostrel-Filename or X-Ostrel-Folder
// header, whole: read from the headers themselves, since the server
// library's getter stops at a NUL that "%00" decoded to. Nothing when the
// header is missing or not well formed.
std::optional<std::string> headerText(const httplib::Request& req, const std::string& name);

}  // namespace ostrel::companion
