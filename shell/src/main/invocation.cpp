/*
 * Turns the outcome of a call into one Answer and posts its delivery to the main loop. resolve,
 * reject and answer all end in send, which empties state_. Assignment and destruction look at that
 * same pointer, so a call still open is rejected under its command name before its state is lost.
 */
#include "main/invocation.h"

#include "main/main_loop.h"

namespace kd::shell {

Responder::Responder(MainLoop& loop, std::string command, Deliver deliver)
    : state_(std::make_unique<State>(State{&loop, std::move(command), std::move(deliver)})) {}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (state_) send({false, nullptr, state_->command + " ended without an answer", ErrorCode::Failed});
    state_ = std::move(o.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_) send({false, nullptr, state_->command + " ended without an answer", ErrorCode::Failed});
}

Json rejection_json(std::string text, ErrorCode code) {
  return Json{{"err", std::move(text)}, {"code", std::string(error_code_name(code))}};
}

void Responder::resolve(Json value) { send({true, std::move(value), {}, ErrorCode::Failed}); }
void Responder::reject(Rejection why) { send({false, nullptr, std::move(why.text), why.code}); }
void Responder::answer(CommandResult result) {
  if (result) {
    resolve(std::move(result).value());
  } else {
    reject(std::move(result).error());
  }
}

void Responder::send(Answer a) {
  if (!state_) return;  // answered already: a second answer is dropped
  // Moved out before posting, so answered() is already true when send returns. The posted function
  // owns the callback and the answer, and may run after this responder is gone.
  std::unique_ptr<State> s = std::move(state_);
  MainLoop* loop = s->loop;
  loop->post([deliver = std::move(s->deliver), a = std::move(a)]() mutable { deliver(std::move(a)); });
}

}  // namespace kd::shell
