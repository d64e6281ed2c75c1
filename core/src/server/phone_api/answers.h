#pragma once
// The phone API's answers as HTTP answers: an ApiError's answer, and a record's compact JSON.

#include <string>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/http/message.h"

namespace glimmerbox_core::server {

[[nodiscard]] http::Response to_http(ApiResponse response);
// The error's answer (status, JSON body, retry headers), logged as ApiError logs its answers.
[[nodiscard]] http::Response error_answer(ApiError error);
// 200 with the record written as compact JSON.
[[nodiscard]] http::Response json_answer(const json::OrderedJson& record);
// 200 with a map written as compact JSON, its keys in byte order.
[[nodiscard]] http::Response json_answer(const json::Json& map);
// 200 with JSON text that is already written.
[[nodiscard]] http::Response json_text_answer(std::string text);

}  // namespace glimmerbox_core::server
