/*
 * Builds the read script and plays it back from the front of script_. The builder calls append
 * steps and return the stream, so they chain; data() copies its bytes, so the caller's buffer may
 * go. async_read_some takes a hang off the queue itself and leaves the other steps to next_read().
 * An end or error step is used up by one read, and later steps still play.
 */
#include "scripted_stream.hpp"

namespace test_support {

ScriptedStream& ScriptedStream::data(std::span<const std::uint8_t> bytes) {
    script_.push_back(Step{Step::Kind::Data, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0, {}});
    return *this;
}

ScriptedStream& ScriptedStream::data(std::string_view bytes) {
    return data(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ScriptedStream& ScriptedStream::end() {
    script_.push_back(Step{Step::Kind::End, {}, 0, {}});
    return *this;
}

ScriptedStream& ScriptedStream::error(std::error_code ec) {
    script_.push_back(Step{Step::Kind::Error, {}, 0, ec});
    return *this;
}

ScriptedStream& ScriptedStream::hang() {
    script_.push_back(Step{Step::Kind::Hang, {}, 0, {}});
    return *this;
}

std::size_t ScriptedStream::unread() const {
    std::size_t n = 0;
    for (const auto& step : script_) {
        if (step.kind == Step::Kind::Data) n += step.bytes.size() - step.offset;
    }
    return n;
}

std::error_code ScriptedStream::next_read(std::size_t max, std::vector<std::uint8_t>& out) {
    // Empty data steps deliver nothing; skip them like the network would.
    while (!script_.empty() && script_.front().kind == Step::Kind::Data &&
           script_.front().offset == script_.front().bytes.size()) {
        script_.pop_front();
    }
    if (script_.empty()) return asio::error::eof;
    // A read without room succeeds with 0 bytes and leaves the step, even an end or an error, for
    // the next one.
    if (max == 0) return {};

    Step& step = script_.front();
    switch (step.kind) {
        case Step::Kind::Data: {
            // With "hello" queued and max 3, the first read takes 3 bytes and the second min(3, 5
            // - 3) = 2.
            const std::size_t n = std::min(max, step.bytes.size() - step.offset);
            const auto first = step.bytes.begin() + static_cast<std::ptrdiff_t>(step.offset);
            out.assign(first, first + static_cast<std::ptrdiff_t>(n));
            step.offset += n;
            bytes_read_ += n;
            // Popped at once because async_read_some looks for a hang only at the front.
            if (step.offset == step.bytes.size()) script_.pop_front();
            return {};
        }
        case Step::Kind::End:
            script_.pop_front();
            return asio::error::eof;
        case Step::Kind::Error: {
            // Copied first, since pop_front() destroys the step.
            const auto ec = step.ec;
            script_.pop_front();
            return ec;
        }
        case Step::Kind::Hang:
            break;  // handled by async_read_some
    }
    return {};
}

}  // namespace test_support
