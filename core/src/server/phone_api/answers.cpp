/*
 * Turns the phone API's results into http::Response values. Errors become an ApiResponse first and
 * pass through to_http, while records are dumped to compact JSON and meet in json_text_answer,
 * which sets status 200 and the JSON content type.
 */
#include "core/src/server/phone_api/answers.h"

#include <utility>

namespace glimmerbox_core::server {

http::Response to_http(ApiResponse response) {
  http::Response out;
  out.status = response.status;
  // An answer without a content type gets no such header, rather than an empty one.
  if (!response.content_type.empty()) {
    out.headers.set("content-type", std::move(response.content_type));
  }
  for (auto& [name, value] : response.headers) {
    out.headers.add(std::move(name), std::move(value));
  }
  out.body = std::move(response.body);
  return out;
}

http::Response error_answer(ApiError error) {
  return to_http(std::move(error).into_response());
}

http::Response json_text_answer(std::string text) {
  http::Response out;
  out.status = 200;
  out.headers.set("content-type", std::string(kJsonContentType));
  out.body = std::move(text);
  return out;
}

http::Response json_answer(const json::OrderedJson& record) {
  return json_text_answer(json::dump_compact(record));
}

http::Response json_answer(const json::Json& map) {
  return json_text_answer(json::dump_compact(map));
}

}  // namespace glimmerbox_core::server
