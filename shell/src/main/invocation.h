// One call from the page: the command name, its JSON arguments, the means to
// answer it exactly once, and the application it runs in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/engine_error.h"
#include "common/error_code.h"
#include "common/expected.h"
#include "common/json_args.h"
#include "common/json_text.h"

namespace kd::shell {

class App;
class MainLoop;

// Why a call was refused: the text people read and the code the page
// decides on.  A bare text has the code "failed".
struct Rejection {
  std::string text;
  ErrorCode code = ErrorCode::Failed;

  Rejection(std::string t, ErrorCode c = ErrorCode::Failed) : text(std::move(t)), code(c) {}
  Rejection(const char* t) : text(t) {}
  Rejection(const EngineError& e) : text(e.text()), code(e.code()) {}
};

// The one answer of a call: a JSON value, or a rejection with its text and code.
struct Answer {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when not ok
  ErrorCode code = ErrorCode::Failed;  // when not ok
};

// What the page receives for a refused call: {"err": text, "code": name}.
// The window and the test bridge both send this shape.
Json rejection_json(std::string text, ErrorCode code);

// What a command produces: its JSON answer or its rejection.
using CommandResult = Expected<Json, Rejection>;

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
  void reject(Rejection why);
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
