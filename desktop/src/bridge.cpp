/*
 * Gives the page a window.glimmerbox.invoke function and carries its commands to native code and
 * the answers back. The injected script posts a message, on_message checks it and hands the name,
 * arguments and a Responder to the invoker. The Responder's first answer travels to the main
 * thread, where deliver settles the page's promise. A Responder dropped without an answer still
 * sends a failure, so the page isn't left waiting.
 */
#include "desktop/src/bridge.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <utility>

#include "core/src/log.h"

namespace glimmerbox_desktop::bridge {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::bridge";

// Injected at document start into the top frame only, in the page's own world. The answer comes
// back as one text: "1" and the JSON answer, or "0" and the failure's text.
constexpr const char* kUserScript = R"js((() => {
  const handler = window.webkit.messageHandlers.glimmerbox;
  const invoke = (command, args) => {
    const message = args === undefined ? { command } : { command, args };
    return handler.postMessage(message).then((answer) => {
      if (answer.startsWith('1')) return answer.length > 1 ? JSON.parse(answer.slice(1)) : null;
      throw answer.slice(1);
    });
  };
  Object.defineProperty(window, 'glimmerbox', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)js";

// Carries the two references that Reply took; deliver releases them.
struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// Runs once per Answer and frees it, along with both references.
gboolean deliver(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  GBytes* bytes = g_bytes_new(answer->text.data(), answer->text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(answer->context, bytes);
  webkit_script_message_reply_return_value(answer->reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  webkit_script_message_reply_unref(answer->reply);
  g_object_unref(answer->context);
  delete answer;
  return G_SOURCE_REMOVE;
}

}  // namespace

// Takes its references on construction but doesn't release them in the destructor: they go with
// the one Answer it sends. Sending twice would release them twice, which the answered flag
// prevents.
struct Responder::Reply {
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply(webkit_script_message_reply_ref(reply)),
        context(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~Reply() {
    // exchange returns the old value, so of several callers, even on different threads, just the
    // first sends.
    if (!answered.exchange(true)) {
      send(std::string("0") + std::string(kNoAnswer));
    }
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // WebKit's reply is only touched on the main thread: the answer travels there.
  void send(std::string text) {
    // Runs deliver at once if this thread owns the main context; otherwise the main loop picks it
    // up later.
    g_main_context_invoke(nullptr, &deliver, new Answer{reply, context, std::move(text)});
  }
  void answer(std::string text) {
    if (!answered.exchange(true))
      send(std::move(text));
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&&) noexcept = default;
Responder::~Responder() = default;

// The leading "1" marks success: {"a":1} travels as 1{"a":1}. An empty text travels as "1" alone,
// which the script turns into null.
void Responder::succeed(std::string json_text) {
  if (reply_)
    reply_->answer("1" + std::move(json_text));
}

void Responder::fail(std::string text) {
  // A Responder that has been moved from holds no reply, and calling it does nothing.
  if (reply_)
    reply_->answer("0" + std::move(text));
}

namespace {

struct Handler {
  CommandInvoker invoker;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  Responder responder(std::make_shared<Responder::Reply>(reply, jsc_value_get_context(value)));
  // A message that isn't an object leaves text null and message a JSON null, so it is refused
  // below.
  gchar* text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : nullptr;
  nlohmann::json message;
  if (text != nullptr) {
    // Without exceptions a parse error gives a discarded value, which is not an object either.
    message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
  }
  const auto command = message.is_object() ? message.find("command") : message.end();
  if (!message.is_object() || command == message.end() || !command->is_string()) {
    responder.fail(std::string(kNotACommand));
    return TRUE;
  }
  std::optional<nlohmann::json> args;
  // Missing args stay nullopt, while invoke('x', null) passes a JSON null that is present.
  if (const auto found = message.find("args"); found != message.end())
    args = *found;
  std::string name = command->get<std::string>();
  // The invoker now owns the responder and may answer after this function has returned.
  handler->invoker(std::move(name), std::move(args), std::move(responder));
  return TRUE;
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, CommandInvoker invoker) {
  WebKitUserScript* script =
      webkit_user_script_new(kUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* handler = new Handler{std::move(invoker)};
  // The handler belongs to the signal connection and is deleted with it.
  g_signal_connect_data(
      manager, "script-message-with-reply-received::glimmerbox", G_CALLBACK(&on_message), handler,
      [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
      static_cast<GConnectFlags>(0));
  // Registered after connecting, so that no message can arrive before there is a listener. The
  // name here has to match the signal's detail and the script's messageHandlers.glimmerbox.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, kHandlerName.data(), nullptr)) {
    glimmerbox_core::log::error(kLogTarget, "couldn't register the command bridge");
  }
}

}  // namespace glimmerbox_desktop::bridge
