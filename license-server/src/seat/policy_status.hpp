// The seat policy's reservations and limits with their use, for the status
// reply: what an operator reads to see why a seat was refused. A plain
// function over the stored documents, a session snapshot and the policy.
#pragma once

#include "license_core/license.hpp"
#include "license_core/protocol.hpp"
#include "seat/policy.hpp"
#include "seat/session_backend.hpp"

#include <vector>

namespace license_server::seat {

// Every reserve, max and per_client rule in file order (allow and deny have
// no use to show). A reserve or max rule's use is the live sessions in its
// scope held by whom its `for` names (peer addresses as the sessions
// recorded them at checkout); a per_client rule's is the most that any one
// certificate subject holds in its scope. O(sessions × rules of their
// products).
std::vector<license_core::protocol::PolicyStatus> policy_status(
    const policy::Policy& policy, const std::vector<license_core::license::LicenseDocument>& documents,
    const session::Snapshot& snapshot);

}  // namespace license_server::seat
