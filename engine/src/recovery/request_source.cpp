/*
 * Takes one raw item per call, keeping the end, an unreadable item and a request distinct.
 */
#include "recovery/request_source.h"

namespace kd {

std::optional<ReadResult<RecoverRequest>> RecoverRequestText::next() {
  auto item = reader_.next();
  if (!item) return std::nullopt;
  if (!*item) return ReadResult<RecoverRequest>(unexpected(std::move(*item).error()));
  return read_recover_request(**item);
}

}  // namespace kd
