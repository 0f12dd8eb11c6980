// Command-level error values: a message with an optional chain of causes,
// rendered as one line joined by ": ". Core modules use their own small error
// types or plain texts; commands wrap them in an ErrorChain with context.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace license_core {

class ErrorChain {
public:
    explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

    // A failure the command has already told the user about, line by line:
    // the process exits 1 and prints nothing more.
    static ErrorChain already_reported() {
        ErrorChain e;
        e.reported_ = true;
        return e;
    }
    [[nodiscard]] bool is_already_reported() const { return reported_; }

    // The error a coroutine or task ended with by throwing.
    static ErrorChain from_exception(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return ErrorChain(e.what());
        } catch (...) {
            return ErrorChain("unknown exception");
        }
    }

    // Returns this error as the cause of a new outer message.
    [[nodiscard]] ErrorChain context(std::string outer) const& {
        ErrorChain e(std::move(outer));
        e.reported_ = reported_;
        e.messages_.insert(e.messages_.end(), messages_.begin(), messages_.end());
        return e;
    }
    [[nodiscard]] ErrorChain context(std::string outer) && {
        messages_.insert(messages_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message.
    [[nodiscard]] const std::string& message() const { return messages_.front(); }
    // Outermost first, root cause last.
    [[nodiscard]] const std::vector<std::string>& chain() const { return messages_; }

    // All messages on one line, joined by ": ".
    [[nodiscard]] std::string render() const {
        std::string out;
        for (const auto& m : messages_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }

private:
    ErrorChain() { messages_.emplace_back(); }
    std::vector<std::string> messages_;
    bool reported_ = false;
};

}  // namespace license_core
