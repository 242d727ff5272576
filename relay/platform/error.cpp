/*
 * Builds errors as shared chains of state nodes: wrap puts a step in front of a cause, and text,
 * osCode and detail walk the chain from the outermost node inward. A named error uses its own node
 * as its identity. That identity is how is still matches it through wraps and withDetail copies.
 */
#include "relay/platform/error.hpp"

#include <cstring>

namespace platform {

error error::make(std::string text) {
  auto s = std::make_shared<state>();
  s->text = std::move(text);
  return error(std::move(s));
}

error error::fromErrno(int code) {
  auto s = std::make_shared<state>();
  s->text = std::strerror(code);
  s->osCode = code;
  return error(std::move(s));
}

error namedError(std::string text) {
  auto s = std::make_shared<error::state>();
  s->text = std::move(text);
  // The node names itself, so copies made by withDetail still point at this node.
  s->identity = s.get();
  return error(std::move(s));
}

error wrap(const error& cause, std::string_view step) {
  // Wrapping an empty error gives an empty error.
  if (!cause) return {};
  auto s = std::make_shared<error::state>();
  s->text = std::string(step);
  s->cause = cause.state_;
  return error(std::move(s));
}

std::string error::text() const {
  std::string out;
  for (const state* s = state_.get(); s; s = s->cause.get()) {
    // Every node after the first is preceded by ": ", even when the first text is empty.
    if (!out.empty() || s != state_.get()) out += ": ";
    out += s->text;
  }
  return out;
}

int error::osCode() const {
  for (const state* s = state_.get(); s; s = s->cause.get())
    if (s->osCode) return s->osCode;
  return 0;
}

error error::cause() const {
  if (!state_ || !state_->cause) return {};
  return error(state_->cause);
}

error error::withDetail(const error& base, std::int64_t detail) {
  if (!base.state_) return {};
  auto s = std::make_shared<state>(*base.state_);
  // The copied identity keeps `is` working for named errors.
  s->detail = detail;
  return error(std::move(s));
}

std::optional<std::int64_t> error::detail() const {
  for (const state* s = state_.get(); s; s = s->cause.get())
    if (s->detail) return s->detail;
  return std::nullopt;
}

bool error::is(const error& target) const {
  if (!target.state_) return !state_;
  // Plain errors match by node address, named ones by identity.
  const state* id = target.state_->identity ? target.state_->identity : target.state_.get();
  for (const state* s = state_.get(); s; s = s->cause.get())
    if (s == id || (s->identity && s->identity == id)) return true;
  return false;
}

}  // namespace platform
