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
#include <string_view>

namespace quillon {
namespace {

// Calls visit(name, value) with the raw halves of each non-empty pair of
// form text ("a=1&b", the value "" without "="), while it returns true.
template <typename Visit>
void forEachPair(std::string_view text, Visit visit) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (!visit(pair.substr(0, eq),
               eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)))
      return;
  }
}

// Reads at most `limit` fields; past that `over` is set and reading stops,
// so a body of a million fields costs no more than one at the limit. Every
// non-empty pair counts, a damaged one too.
struct FieldReader {
  explicit FieldReader(size_t max) : limit(max) {}

  size_t limit;
  bool over = false;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t counted = 0;

  bool count() {
    if (counted >= limit) {
      over = true;
      return false;
    }
    ++counted;
    return true;
  }

  // Not Poco's HTMLForm: it throws at the first malformed escape and so
  // loses every field, where a damaged pair should cost only itself.
  void urlencoded(const std::string& text) {
    forEachPair(text, [this](std::string_view k, std::string_view v) {
      if (!count()) return false;
      std::string dk, dv;
      // A malformed escape drops that pair only.
      if (decodeFormText(k, &dk) && decodeFormText(v, &dv))
        fields.emplace_back(std::move(dk), std::move(dv));
      return true;
    });
  }

  // Every part counts, files and nameless ones too.
  void multipart(const std::string& body, const std::string& boundary) {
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
        if (!count()) return;
        Poco::Net::MessageHeader h;
        reader.nextPart(h);
        std::string disposition;
        Poco::Net::NameValueCollection params;
        Poco::Net::MessageHeader::splitParameters(h.get("Content-Disposition", ""), disposition,
                                                  params);
        std::string value;
        Poco::StreamCopier::copyToString(reader.stream(), value);
        if (params.has("filename") || !params.has("name")) continue;  // files are not fields
        fields.emplace_back(params.get("name"), std::move(value));
      }
    } catch (...) {
      // Keep the fields read before the damage.
    }
  }
};

// RFC 2046 allows 1 to 70 characters. Given none, POCO's reader would take
// the body's first line for one, and then no count made beforehand holds.
bool usableBoundary(const std::string& boundary) {
  return !boundary.empty() && boundary.size() <= 70 &&
         boundary.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string Request::header(const std::string& name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : "";
}

bool decodeFormText(std::string_view raw, std::string* out) {
  // "+" is a blank in form encoding; a literal plus arrives as %2B.
  std::string text(raw);
  std::replace(text.begin(), text.end(), '+', ' ');
  out->clear();
  try {
    Poco::URI::decode(text, *out);
    return true;
  } catch (...) {
    return false;
  }
}

bool queryHasName(const std::string& rawQuery, std::string_view name) {
  bool found = false;
  forEachPair(rawQuery, [&](std::string_view k, std::string_view) {
    std::string decoded;
    found = decodeFormText(k, &decoded) && decoded == name;
    return !found;
  });
  return found;
}

bool Request::hasHeader(const std::string& name) const {
  return findHeader(headers, name) != nullptr;
}

std::string Request::field(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

FormRead parseForm(Request& req, size_t fieldLimit) {
  FieldReader query(fieldLimit);
  query.urlencoded(req.rawQuery);
  if (query.over) return FormRead::kTooManyFields;
  for (auto& [k, v] : query.fields) req.form.emplace(std::move(k), std::move(v));
  if (req.body.empty()) return FormRead::kRead;
  FieldReader body(fieldLimit - query.counted);
  try {
    Poco::Net::MediaType mt(req.header("Content-Type"));
    if (mt.matches("application", "x-www-form-urlencoded")) {
      body.urlencoded(req.body);
    } else if (mt.matches("multipart", "form-data")) {
      const std::string boundary = mt.hasParameter("boundary") ? mt.getParameter("boundary") : "";
      if (!usableBoundary(boundary)) return FormRead::kNoBoundary;
      body.multipart(req.body, boundary);
    }
  } catch (...) {
    return FormRead::kRead;  // an unreadable Content-Type: the body is no form
  }
  if (body.over) return FormRead::kTooManyFields;
  // The first body value of a name wins over any query value.
  std::map<std::string, std::string> fromBody;
  for (auto& [k, v] : body.fields) fromBody.emplace(std::move(k), std::move(v));
  for (auto& [k, v] : fromBody) req.form[k] = std::move(v);
  return FormRead::kRead;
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
