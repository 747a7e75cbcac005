// One call from the page: the command name, its JSON arguments, the means to
// answer it exactly once, and the application it runs in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/json_args.h"
#include "common/json_text.h"

namespace kd::shell {

class App;
class MainLoop;

// The one answer of a call: a JSON value, or a rejection with its text.
struct Answer {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when not ok
};

// What a command produces: its JSON answer or its rejection text.
using CommandResult = Expected<Json, std::string>;

// Delivers the answer of one call.  Answering posts to the main loop, so an
// answer never overtakes an event the same thread emitted before it.  A
// responder dropped without an answer rejects the call, so the page never
// waits forever.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;  // runs on the main loop

  Responder() = default;
  Responder(MainLoop& loop, std::string command, Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  void reject(std::string text);
  void answer(CommandResult result);
  bool answered() const { return !state_; }

 private:
  void send(Answer a);
  struct State {
    MainLoop* loop;
    std::string command;
    Deliver deliver;
  };
  std::unique_ptr<State> state_;  // null once answered
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  // Arguments the transport left as text (large arrays, read element by
  // element by the command that uses them); null when none.
  std::shared_ptr<const DeferredArrays> deferred;
  Responder responder;
  App* app = nullptr;
};

}  // namespace kd::shell
