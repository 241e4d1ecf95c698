// Form reading follows what browsers send: the query string, then a
// urlencoded or multipart body; names are case-sensitive.
#include "http/request.h"

#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <algorithm>
#include <sstream>

namespace quillon {
namespace {

// Not Poco's HTMLForm: it throws at the first malformed escape and so loses
// every field, where a damaged pair should cost only itself.
std::vector<std::pair<std::string, std::string>> parseUrlencoded(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string pair = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = pair.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // "+" is a blank in form encoding; a literal plus arrives as %2B.
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    std::string dk, dv;
    try {
      Poco::URI::decode(k, dk);
      Poco::URI::decode(v, dv);
    } catch (...) {
      continue;  // a malformed escape drops that pair only
    }
    out.emplace_back(std::move(dk), std::move(dv));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseMultipart(const std::string& body,
                                                                const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    std::istringstream in(body);
    Poco::Net::MultipartReader reader(in, boundary);
    // POCO's reader can announce a next part forever without reading on
    // (a 0xFF byte in a part's header reads to it as the end of input), so
    // a part that consumed nothing ends the body.
    std::streamoff consumed = -1;
    while (reader.hasNextPart()) {
      const std::streamoff at = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
      if (at == consumed) break;
      consumed = at;
      Poco::Net::MessageHeader h;
      reader.nextPart(h);
      std::string disposition;
      Poco::Net::NameValueCollection params;
      Poco::Net::MessageHeader::splitParameters(h.get("Content-Disposition", ""), disposition,
                                                params);
      std::string value;
      Poco::StreamCopier::copyToString(reader.stream(), value);
      if (params.has("filename") || !params.has("name")) continue;  // files are not fields
      out.emplace_back(params.get("name"), std::move(value));
    }
  } catch (...) {
    // Keep the fields read before the damage.
  }
  return out;
}

size_t countPairs(const std::string& text) {
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '&') {
      if (i > start) ++count;
      start = i + 1;
    }
  }
  return count;
}

size_t countParts(const std::string& body, const std::string& boundary) {
  if (boundary.empty()) return 0;
  const std::string delimiter = "--" + boundary;
  size_t count = 0;
  for (size_t pos = body.find(delimiter); pos != std::string::npos;
       pos = body.find(delimiter, pos + delimiter.size()))
    ++count;
  return count ? count - 1 : 0;  // the last delimiter closes the body
}

}  // namespace

std::string Request::header(const std::string& name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : "";
}

bool Request::hasHeader(const std::string& name) const {
  return findHeader(headers, name) != nullptr;
}

std::string Request::field(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

void parseForm(Request& req) {
  for (auto& [k, v] : parseUrlencoded(req.rawQuery)) req.form.emplace(std::move(k), std::move(v));
  if (req.body.empty()) return;
  std::vector<std::pair<std::string, std::string>> bodyFields;
  std::string ct = req.header("Content-Type");
  try {
    Poco::Net::MediaType mt(ct);
    if (mt.matches("application", "x-www-form-urlencoded")) {
      bodyFields = parseUrlencoded(req.body);
    } else if (mt.matches("multipart", "form-data") && mt.hasParameter("boundary")) {
      bodyFields = parseMultipart(req.body, mt.getParameter("boundary"));
    }
  } catch (...) {
    return;
  }
  // The first body value of a name wins over any query value.
  std::map<std::string, std::string> fromBody;
  for (auto& [k, v] : bodyFields) fromBody.emplace(std::move(k), std::move(v));
  for (auto& [k, v] : fromBody) req.form[k] = std::move(v);
}

size_t formFieldCount(const Request& req) {
  size_t count = countPairs(req.rawQuery);
  if (req.body.empty()) return count;
  try {
    Poco::Net::MediaType mt(req.header("Content-Type"));
    if (mt.matches("application", "x-www-form-urlencoded"))
      count += countPairs(req.body);
    else if (mt.matches("multipart", "form-data") && mt.hasParameter("boundary"))
      count += countParts(req.body, mt.getParameter("boundary"));
  } catch (...) {
  }
  return count;
}

void Reply::json(int s, const Json& value) {
  status = s;
  contentType = "application/json; charset=UTF-8";
  body = writeJson(value, pretty);
  isError = false;
}

void Reply::text(int s, const std::string& value) {
  status = s;
  contentType = "text/plain; charset=UTF-8";
  body = value;
  isError = false;
}

void Reply::error(int s, const std::string& message) {
  Json j;
  j["message"] = message;
  json(s, j);
  isError = true;
}

void Reply::noContent(int s) {
  status = s;
  contentType.clear();
  body.clear();
}

void Reply::addHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace quillon
