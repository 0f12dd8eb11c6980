// The end of a task spawned with co_spawn. Every long-running task of the
// server (connections, listeners, timers, the Redis link) ends in one of
// these completions instead of asio::detached, so that an exception escaping
// it is logged like any other failure of the task, never dropped.
#pragma once

#include "license_core/error.hpp"
#include "license_core/log.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace license_server::seat {

// Logs an exception that escaped the task at ERROR under `target`, as
// "<what>: <reason>" with `fields`; does nothing when the task ended normally.
// `target` must outlive the task (a string literal or a namespace constant).
inline auto log_escaped_exception(std::string_view target, std::string what,
                                  std::vector<license_core::log::Field> fields = {}) {
    return [target, what = std::move(what), fields = std::move(fields)](std::exception_ptr error) {
        if (!error) return;
        license_core::log::emit(license_core::log::Level::Error, target,
                                license_core::ErrorChain::from_exception(error).context(what).render(), fields);
    };
}

}  // namespace license_server::seat
