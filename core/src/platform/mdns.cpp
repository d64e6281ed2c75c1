#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace {

constexpr std::string_view kServiceType = "_glimmerbox._tcp";
constexpr std::string_view kInstancePrefix = "Glimmerbox on ";
// DNS-SD instance names are one DNS label.
constexpr std::size_t kInstanceNameMaxBytes = 63;
constexpr std::string_view kUnnamedComputer = "this computer";
constexpr std::string_view kProtocolVersion = "1";

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string avahi_text(int error) {
  return avahi_strerror(error);
}

struct ThreadedPollDeleter {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct ClientDeleter {
  // Closes the bus connection before anything else, so that the daemon drops the client's
  // entry group (withdrawing the announcement) without a blocking call from here.
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct StringListDeleter {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

}  // namespace

std::string device_name_for_mdns_from(std::optional<std::string_view> computer_name,
                                      std::optional<std::string_view> host_name,
                                      std::optional<std::string_view> system_name) {
  const std::string name = computer_name_from(computer_name, host_name, system_name)
                               .value_or(std::string(kUnnamedComputer));
  // One "-" per character, not per byte: the name is valid UTF-8 here.
  std::string safe;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_ascii_alphanumeric(c)) {
      safe += static_cast<char>(c);
    } else if (c < 0x80 || c >= 0xC0) {
      safe += '-';
    }
  }
  const std::size_t begin = safe.find_first_not_of('-');
  if (begin == std::string::npos) {
    return {};
  }
  const std::size_t end = safe.find_last_not_of('-');
  return safe.substr(begin, end - begin + 1);
}

std::string device_name_for_mdns() {
  return device_name_for_mdns_from(computer_name(), std::nullopt, std::nullopt);
}

std::string mdns_instance_name_for(std::string_view device_name) {
  std::string name = std::string(kInstancePrefix) + std::string(device_name);
  // The device name is ASCII, so any byte count is a character boundary.
  if (name.size() > kInstanceNameMaxBytes) {
    name.resize(kInstanceNameMaxBytes);
  }
  return name;
}

std::string mdns_instance_name() {
  return mdns_instance_name_for(device_name_for_mdns());
}

MdnsValues mdns_values(std::string_view library_id, std::uint16_t port,
                       std::string_view device_name) {
  return MdnsValues{
      .instance_name = mdns_instance_name_for(device_name),
      .service_type = std::string(kServiceType),
      .port = port,
      .txt = {"id=" + std::string(library_id), "proto=" + std::string(kProtocolVersion)},
  };
}

// One announcement: an Avahi client on a threaded poll of its own. Everything Avahi does runs
// on the poll's thread, including connecting, so that a daemon that hangs never blocks the
// caller; the caller only waits, with a time limit, for the first outcome.
class MdnsRegistration::Session {
 public:
  explicit Session(MdnsValues values) : values_(std::move(values)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops the poll's thread first: from then on nothing else touches the client.
  ~Session() {
    if (running_) {
      avahi_threaded_poll_stop(poll_.get());
    }
  }

  [[nodiscard]] std::expected<void, std::string> start() {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_) {
      return std::unexpected("avahi_threaded_poll_new failed");
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    if (api->timeout_new(api, &now, &Session::on_start, this) == nullptr) {
      return std::unexpected("avahi_threaded_poll_new failed");
    }
    if (avahi_threaded_poll_start(poll_.get()) < 0) {
      return std::unexpected("avahi_threaded_poll_start failed");
    }
    running_ = true;
    return {};
  }

  // The first outcome, or none when there was none within the time limit.
  [[nodiscard]] std::optional<std::expected<void, std::string>> wait_for(
      std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [this] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  void report(std::expected<void, std::string> outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      outcome_ = std::move(outcome);
      answered_.notify_all();
    }
  }

  static void on_start(AvahiTimeout* timeout, void* context) {
    auto* self = static_cast<Session*>(context);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll_.get());
    api->timeout_free(timeout);
    int error = 0;
    // With no daemon (or no system bus) this fails at once with Avahi's reason.
    AvahiClient* client =
        avahi_client_new(api, AvahiClientFlags(0), &Session::on_client, self, &error);
    if (client == nullptr) {
      self->group_ = nullptr;
      self->report(std::unexpected("avahi_client_new failed (" + avahi_text(error) + ")"));
      return;
    }
    self->client_.reset(client);
  }

  // Called on the poll's thread, the first time from inside avahi_client_new.
  static void on_client(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<Session*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(client);
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)settling its host name; the service goes in again once it runs.
        if (self->group_ != nullptr) {
          avahi_entry_group_reset(self->group_);
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        self->report(std::unexpected("lost the connection to Avahi (" +
                                     avahi_text(avahi_client_errno(client)) + ")"));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<Session*>(context);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->report({});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->report(std::unexpected("Avahi refused the mDNS registration (" +
                                     avahi_text(AVAHI_ERR_COLLISION) + ")"));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->report(std::unexpected(
            "Avahi refused the mDNS registration (" +
            avahi_text(avahi_client_errno(avahi_entry_group_get_client(group))) + ")"));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void publish(AvahiClient* client) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &Session::on_group, this);
      if (group_ == nullptr) {
        report(std::unexpected("avahi_entry_group_new failed (" +
                               avahi_text(avahi_client_errno(client)) + ")"));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_)) {
      return;
    }
    // Avahi's list is built by prepending and sent reversed, which keeps the order given here.
    AvahiStringList* txt = nullptr;
    for (const std::string& item : values_.txt) {
      txt = avahi_string_list_add(txt, item.c_str());
    }
    std::unique_ptr<AvahiStringList, StringListDeleter> owned_txt(txt);
    if (int error = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
            values_.instance_name.c_str(), values_.service_type.c_str(), nullptr, nullptr,
            values_.port, txt);
        error < 0) {
      report(std::unexpected("avahi_entry_group_add_service failed (" + avahi_text(error) + ")"));
      return;
    }
    if (int error = avahi_entry_group_commit(group_); error < 0) {
      report(std::unexpected("avahi_entry_group_commit failed (" + avahi_text(error) + ")"));
    }
  }

  // Declaration order is teardown order in reverse: the client goes before its poll.
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::expected<void, std::string>> outcome_;
  MdnsValues values_;
  std::unique_ptr<AvahiThreadedPoll, ThreadedPollDeleter> poll_;
  bool running_ = false;
  std::unique_ptr<AvahiClient, ClientDeleter> client_;
  AvahiEntryGroup* group_ = nullptr;  // owned by client_
};

MdnsRegistration::MdnsRegistration(std::unique_ptr<Session> session)
    : session_(std::move(session)) {}
MdnsRegistration::MdnsRegistration(MdnsRegistration&&) noexcept = default;
MdnsRegistration& MdnsRegistration::operator=(MdnsRegistration&&) noexcept = default;
MdnsRegistration::~MdnsRegistration() = default;

std::expected<MdnsRegistration, std::string> register_mdns(std::string_view library_id,
                                                           std::uint16_t port) {
  auto session = std::make_unique<MdnsRegistration::Session>(
      mdns_values(library_id, port, device_name_for_mdns()));
  GX_TRY(session->start());
  auto outcome = session->wait_for(kMdnsAnswerTimeout);
  if (!outcome) {
    // The poll's thread may be stuck in a call to the daemon: stopping it could block for as
    // long as that call does, so the session is torn down on a thread of its own.
    try {
      std::thread([doomed = std::move(session)]() mutable { doomed.reset(); }).detach();
    } catch (const std::system_error&) {
      session.reset();
    }
    return std::unexpected("Avahi's mDNS service didn't answer within " +
                           std::to_string(kMdnsAnswerTimeout.count()) + " s");
  }
  GX_TRY(*std::move(outcome));
  return MdnsRegistration(std::move(session));
}

}  // namespace glimmerbox_core::platform
