/*
 * Turns the phone API's answers into http::Response values. An ApiError passes through
 * into_response() and then to_http(), while a JSON record or map becomes a 200 directly.
 */
#include "core/src/server/answers.h"

#include <utility>

namespace glimmerbox_core::server {

http::Response to_http(ApiResponse response) {
  http::Response out;
  out.status = response.status;
  // An empty content type leaves the header out instead of sending it blank.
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
  // The move is required: into_response() can only be called on an rvalue.
  return to_http(std::move(error).into_response());
}

http::Response json_answer(const json::OrderedJson& record) {
  http::Response out;
  out.status = 200;
  out.headers.set("content-type", std::string(kJsonContentType));
  out.body = json::dump_compact(record);
  return out;
}

http::Response json_answer(const json::Json& map) {
  http::Response out;
  out.status = 200;
  out.headers.set("content-type", std::string(kJsonContentType));
  out.body = json::dump_compact(map);
  return out;
}

}  // namespace glimmerbox_core::server
