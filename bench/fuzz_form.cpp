// libFuzzer target: the form reader on arbitrary requests. The input is
// "<Content-Type>\n<query>\n<body>": the query alone, an urlencoded body or
// a multipart body whose boundary the Content-Type names.
#include <cstdint>
#include <string>

#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t a = input.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
  quillon::Request req;
  req.method = "POST";
  req.path = "/login";
  if (b == std::string::npos) {
    req.rawQuery = input;
  } else {
    req.headers.emplace_back("Content-Type", input.substr(0, a));
    req.rawQuery = input.substr(a + 1, b - a - 1);
    req.body = input.substr(b + 1);
  }
  (void)quillon::parseForm(req, 10000);
  // Every field comes from the input: no value is longer than it.
  for (const auto& [k, v] : req.form)
    if (k.size() > size || v.size() > size) __builtin_trap();
  return 0;
}
