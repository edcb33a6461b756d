/*
 * Runs one channel at a time, as host or follower, and passes its client's events on to the
 * listeners. start_channel and join_channel claim the manager by moving the status out of
 * STATUS_INIT, ask the service for a group and URL, connect a client through _init_client and join
 * the group; fail_operation takes the status back when a step throws. Neither mutex_, which guards
 * the channel's fields, nor the listener list's lock is held while a client is started, stopped or
 * dropped or a listener is called. _leave_group needs the client, so it must run before stop().
 */
#include "channel/pubsub_client.h"

#include <algorithm>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/translator_logger.h"
#include "service/http_request.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

using Json = nlohmann::ordered_json;

// Matches the service's reasons exactly, final full stop included. Anything else gives an empty
// text, so join_channel then reports a refusal without a reason.
std::string reason_text(const std::string& reason) {
  if (reason == "reach max limit.") return "The subscribers has reached the max limit";
  if (reason == "no active group found.") return "No active channel found";
  if (reason == "Internal error.") return "Internal error";
  return "";
}

// A reply member read as text: a string as is, any other value as its JSON text.
std::string member_text(const Json& reply, const char* name) {
  const auto& value = reply.at(name);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Takes the entry out under the listener lock and ends it afterwards. A second call returns at
// once because manager_ is null by then; until the first one the manager has to be alive, since
// its lock and list are used here.
void ChannelSubscription::reset() {
  if (manager_ == nullptr) return;
  std::shared_ptr<PubSubManager::Listener> removed;
  {
    std::lock_guard lock(manager_->listeners_.mutex);
    auto& entries = manager_->listeners_.entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [this](const auto& entry) { return entry.first == id_; });
    if (found != entries.end()) {
      removed = std::move(found->second);
      entries.erase(found);
    }
  }
  manager_ = nullptr;
  // Outside the listener lock, which a notification under way does not hold.
  if (removed) removed->remove();
}

// Leaves the service, storage and factory unset, so start_channel and join_channel throw
// std::logic_error on such a manager before touching its status.
PubSubManager::PubSubManager(const Clock& clock) : clock_(clock), status_timestamp_(clock.now()) {}

PubSubManager::PubSubManager(const Clock& clock, ServiceClient& service, LocalStorage& storage,
                             MessagingClientFactory factory)
    : clock_(clock),
      service_(&service),
      storage_(&storage),
      factory_(std::move(factory)),
      status_timestamp_(clock.now()) {}

// Takes the clients out under the lock and lets them end outside it: their last events come
// through on_client_event, which locks mutex_, so waiting for them with the lock held would
// deadlock. A failing stop is logged, because an exception must not leave a destructor.
PubSubManager::~PubSubManager() {
  std::shared_ptr<MessagingClient> client;
  std::vector<std::shared_ptr<MessagingClient>> stopping;
  {
    std::lock_guard lock(mutex_);
    client = std::move(client_);
    stopping = std::exchange(stopping_clients_, {});
  }
  if (client) {
    try {
      client->stop();
    } catch (const std::exception& error) {
      get_logger()->error("{}", error.what());
    }
  }
  // Dropping a client waits for its connection to end, while the manager its
  // events reach is still whole.
  client.reset();
  stopping.clear();
}

void PubSubManager::add_callbacks(ChannelCallback callback) {
  std::lock_guard lock(listeners_.mutex);
  listeners_.entries.emplace_back(listeners_.next_id++,
                                  std::make_shared<Listener>(std::move(callback)));
}

ChannelSubscription PubSubManager::subscribe(ChannelCallback callback) {
  std::lock_guard lock(listeners_.mutex);
  const std::uint64_t id = listeners_.next_id++;
  listeners_.entries.emplace_back(id, std::make_shared<Listener>(std::move(callback)));
  return ChannelSubscription(this, id);
}

ChannelStatus PubSubManager::get_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

double PubSubManager::get_timestamp() const {
  std::lock_guard lock(mutex_);
  return status_timestamp_;
}

std::optional<nlohmann::ordered_json> PubSubManager::get_channel_id() const {
  std::lock_guard lock(mutex_);
  return channel_id_;
}

std::optional<std::string> PubSubManager::get_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

std::optional<std::string> PubSubManager::get_message_group() const {
  std::lock_guard lock(mutex_);
  return message_group_;
}

std::size_t PubSubManager::get_follower_count() const {
  std::lock_guard lock(mutex_);
  return group_follower_.size();
}

void PubSubManager::add_group_follower(const std::string& follower) {
  std::lock_guard lock(mutex_);
  if (std::find(group_follower_.begin(), group_follower_.end(), follower) ==
      group_follower_.end()) {
    group_follower_.push_back(follower);
  }
}

void PubSubManager::stop() {
  std::shared_ptr<MessagingClient> client;
  {
    std::lock_guard lock(mutex_);
    if (status_ == STATUS_INIT) return;
    // The status changes in the same locked section as its test, so of two calls at once the
    // second finds STATUS_INIT and returns. Emptying client_ also makes this client's later
    // STOPPED event fail the ownership test in on_client_event; listeners still hear of it while
    // its generation is current.
    status_ = STATUS_INIT;
    client = std::move(client_);
    code_.reset();
    channel_id_.reset();
    message_group_.reset();
    group_follower_.clear();
    status_timestamp_ = 0;
  }
  // The client may report back into the manager on this thread, so it is
  // stopped only after the lock is released. Its stop does not wait for the
  // connection to end, and neither does dropping it here: it is kept.
  if (!client) return;
  client->stop();
  std::lock_guard lock(mutex_);
  stopping_clients_.push_back(std::move(client));
}

void PubSubManager::notify(ChannelEvent event, const std::optional<std::string>& data) {
  // Listeners are called from a copy of the list, without the lock, so a callback may subscribe
  // another one without deadlocking. The shared pointers keep an entry alive if it is erased
  // during the round.
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(listeners_.mutex);
    listeners.reserve(listeners_.entries.size());
    for (const auto& [id, listener] : listeners_.entries) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener->call(event, data);
}

std::shared_ptr<MessagingClient> PubSubManager::current_client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::string PubSubManager::choose_user_name() {
  std::string name = storage_->get_username();
  if (!name.empty()) return name;
  name = storage_->get_temp_username();
  if (!name.empty()) return name;
  // Shuffling the ten digits and taking six gives a name without a repeated digit: "4071935268"
  // yields "win407193". It is saved so that a later join without a user name can use it again.
  std::string digits = "0123456789";
  std::random_device seed;
  std::mt19937 generator(seed());
  std::shuffle(digits.begin(), digits.end(), generator);
  name = "win" + digits.substr(0, 6);
  storage_->save_temp_username(name);
  return name;
}

// client_started tells whether _init_client returned. While it is false, client_ does not hold
// this operation's client, so just the status is reset; when true, the client is taken out and
// stopped, and dropping it on return waits for its connection outside the lock.
void PubSubManager::fail_operation(bool client_started) {
  std::shared_ptr<MessagingClient> started;
  {
    std::lock_guard lock(mutex_);
    status_ = STATUS_INIT;
    if (client_started) started = std::move(client_);
  }
  // The client this operation started is stopped; its stopped event finds the
  // manager already in STATUS_INIT, and a later client's generation is newer.
  if (started) {
    try {
      started->stop();
    } catch (const std::exception& error) {
      get_logger()->error("{}", error.what());
    }
  }
}

// Returns false when the status shows a channel already under way, and throws for a failed open
// after putting the status back. Testing and setting the status under one lock lets a single
// caller through when an open and a join start together.
bool PubSubManager::start_channel() {
  if (service_ == nullptr) throw std::logic_error("this channel manager cannot open channels");
  {
    std::unique_lock lock(mutex_);
    if (status_ != STATUS_INIT) {
      const int status = status_;
      lock.unlock();
      get_logger()->info("starting group fail. status={}", status);
      return false;
    }
    status_ = STATUS_STARTING;
  }
  get_logger()->info("starting group");
  bool client_started = false;
  try {
    const Json reply = service_->request_start_group();
    const std::string code = member_text(reply, "code");
    const Json channel_id = reply.at("channel_id");
    const std::string group = reply.at("message_group").get<std::string>();
    const std::string url = reply.at("access_token").at("url").get<std::string>();
    {
      std::lock_guard lock(mutex_);
      code_ = code;
      channel_id_ = channel_id;
      message_group_ = group;
      group_follower_.clear();
    }
    _init_client(url);
    client_started = true;
    {
      std::lock_guard lock(mutex_);
      status_ = STATUS_STARTED_CHANNEL;
      status_timestamp_ = clock_.now();
    }
    get_logger()->info("new channel, group={}", group);
    _join_group(group);
    return true;
  } catch (const std::exception& error) {
    fail_operation(client_started);
    get_logger()->error("{}", error.what());
    throw;
  }
}

// A refusal comes back as {false, reason}, with the reason empty if reason_text does not know it;
// a failed request, an incomplete reply or a lost connection throws after the status has been
// reset.
std::pair<bool, std::string> PubSubManager::join_channel(const std::string& channel_id,
                                                         const std::string& code) {
  if (service_ == nullptr) throw std::logic_error("this channel manager cannot join channels");
  {
    std::unique_lock lock(mutex_);
    if (status_ != STATUS_INIT) {
      const int status = status_;
      lock.unlock();
      get_logger()->info("joining group fail. status={}", status);
      return {false, "Status error"};
    }
    status_ = STATUS_JOINING;
  }
  get_logger()->info("joining group");
  bool client_started = false;
  try {
    const std::string user = choose_user_name();
    storage_->save_channel_id(channel_id);
    storage_->save_channel_code(code);
    const Json reply = service_->request_join_group(user, channel_id, code);
    if (reply.at("result") == "OK") {
      const std::string group = reply.at("message_group").get<std::string>();
      const std::string url = reply.at("access_token").at("url").get<std::string>();
      {
        std::lock_guard lock(mutex_);
        message_group_ = group;
      }
      _init_client(url);
      client_started = true;
      {
        std::lock_guard lock(mutex_);
        code_ = code;
        // Held as a JSON string here, whereas an opened channel keeps the value in whatever JSON
        // type the service sent.
        channel_id_ = Json(channel_id);
        status_ = STATUS_JOINED_CHANNEL;
        status_timestamp_ = clock_.now();
      }
      _join_group(group);
      return {true, ""};
    }
    const std::string reason = reason_text(reply.at("reason").get<std::string>());
    {
      std::lock_guard lock(mutex_);
      status_ = STATUS_INIT;
    }
    return {false, reason};
  } catch (const std::exception& error) {
    fail_operation(client_started);
    get_logger()->error("{}", error.what());
    throw;
  }
}

void PubSubManager::_init_client(const std::string& pubsub_client_token) {
  if (!factory_) throw std::logic_error("this channel manager has no messaging client factory");
  std::shared_ptr<MessagingClient> client = factory_(pubsub_client_token);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Raised before start(), so events during the connect carry the current number. If it goes
    // from 3 to 4, whatever client 3 still reports is dropped in on_client_event.
    generation = ++client_generation_;
  }
  // The handler holds a raw pointer, used for comparison alone; a shared one would make the client
  // own itself through its handler and keep it from being destroyed.
  client->register_handler([this, generation, source = client.get()](
                               MessagingEvent event, const MessagingEventInfo& info) {
    on_client_event(generation, source, event, info);
  });
  client->start();
  std::shared_ptr<MessagingClient> replaced;
  std::vector<std::shared_ptr<MessagingClient>> stopped;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(client_, client);
    stopped = std::exchange(stopping_clients_, {});
  }
  // A client replaced here has stopped by itself, and the ones stop() let go
  // have had an open's time to end; they are dropped outside the lock.
  replaced.reset();
  stopped.clear();
}

void PubSubManager::_join_group(const std::string& group_name) {
  const auto client = current_client();
  if (!client) throw std::runtime_error("no messaging client");
  // Only a refused or unacknowledged send is let go. A connection lost before
  // the join was acknowledged reaches the caller: the client is not in the
  // group and would not rejoin it, so the open or join must fail.
  try {
    client->join_group(group_name);
    client->send_event("join_group", "group_name=" + group_name);
  } catch (const MessagingSendError& error) {
    get_logger()->error("{}", error.what());
  }
}

// Unlike in a join, a lost connection is let go here too, since a client that is gone needs no
// leave. The client and status stay as they are; stop() has to follow to end the channel.
void PubSubManager::_leave_group(const std::string& group_name) {
  const auto client = current_client();
  if (!client) throw std::runtime_error("no messaging client");
  try {
    client->leave_group(group_name);
    client->send_event("leave_group", "group_name=" + group_name);
  } catch (const MessagingSendError& error) {
    get_logger()->error("{}", error.what());
  } catch (const MessagingConnectionLost& error) {
    get_logger()->error("{}", error.what());
  }
}

// The client and group are copied under one lock, so a stop() takes effect before both or after
// both. Without them the call throws, but a failed send is just logged and the message is not sent
// again.
void PubSubManager::send_msg(const std::string& msg) {
  std::shared_ptr<MessagingClient> client;
  std::optional<std::string> group;
  {
    std::lock_guard lock(mutex_);
    client = client_;
    group = message_group_;
  }
  if (!client || !group) throw std::runtime_error("no messaging client");
  try {
    client->send_to_group(*group, msg);
  } catch (const MessagingSendError& error) {
    get_logger()->error("{}", error.what());
  } catch (const MessagingConnectionLost& error) {
    get_logger()->error("{}", error.what());
  }
}

// Runs on the client's own thread. The status is updated before listeners are told, so one that
// asks get_status on STOPPED can already see STATUS_INIT; they are called after the lock is
// released, since get_status and stop() take it.
void PubSubManager::on_client_event(std::uint64_t generation, const MessagingClient* source,
                                    MessagingEvent event, const MessagingEventInfo& info) {
  {
    std::lock_guard lock(mutex_);
    if (generation != client_generation_) return;  // an older channel's client
    // Only the current client's own stop ends the channel. A client that stop()
    // or a failed operation has already let go may report its stop late, when a
    // new open or join is under way: its event then changes nothing.
    if (event == MessagingEvent::STOPPED && client_.get() == source) status_ = STATUS_INIT;
  }
  switch (event) {
    case MessagingEvent::CONNECTED:
      get_logger()->info("Connection {} is connected", info.connection_id);
      return notify(ChannelEvent::CONNECTED);
    case MessagingEvent::DISCONNECTED:
      get_logger()->info("Connection disconnected: {}", info.message);
      return notify(ChannelEvent::DISCONNECTED);
    case MessagingEvent::STOPPED:
      get_logger()->info("Client has stopped");
      return notify(ChannelEvent::STOPPED);
    case MessagingEvent::SERVER_MESSAGE:
      return notify(ChannelEvent::SERVER_MESSAGE, info.data);
    case MessagingEvent::GROUP_MESSAGE:
      get_logger()->warn("Received message from group");
      return notify(ChannelEvent::GROUP_MESSAGE, info.data);
    case MessagingEvent::REJOIN_GROUP_FAILED:
      get_logger()->warn("Received message from {}: {}", info.group, info.error);
      return notify(ChannelEvent::REJOIN_GROUP_FAILED);
  }
}

}  // namespace tolvira
