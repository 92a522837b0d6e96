#pragma once
// The bounds of every transfer, in one place. A server that accepts the
// connection and then stops sending, or never stops sending, would otherwise
// hold the calling thread or fill the disk.
//
// Only tests lower them: to meet a stalled or endless server without waiting
// a minute or writing gigabytes. Tests in the same process call
// set_transfer_limits(); tests that run the real programs set the environment
// variable CVPM_TEST_TRANSFER_LIMITS, which each program's main() reads once
// (apply_test_limits_from_environment). No limit can be raised above its
// default.
#include <cstdint>
#include <optional>
#include <string_view>

namespace networking {

struct transfer_limits {
    long connect_ms = 30'000;       // a connection must open within this
    long stall_seconds = 60;        // a transfer below 1 byte/s for this long is abandoned
    std::uint64_t max_text_bytes = std::uint64_t{256} << 20;  // the index, the login answer
    std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;  // a package archive
};

transfer_limits current_transfer_limits();
// Each value is clamped to its default; zero or negative values keep it.
void set_transfer_limits(const transfer_limits& limits);

// "connect_ms,stall_seconds[,max_body_bytes]"; nothing when malformed.
std::optional<transfer_limits> parse_transfer_limits(std::string_view text);
void apply_test_limits_from_environment();

// For tests: the given limits for the life of the scope, then the previous ones.
class scoped_transfer_limits {
public:
    explicit scoped_transfer_limits(const transfer_limits& limits) : saved_(current_transfer_limits()) {
        set_transfer_limits(limits);
    }
    ~scoped_transfer_limits() { set_transfer_limits(saved_); }
    scoped_transfer_limits(const scoped_transfer_limits&) = delete;
    scoped_transfer_limits& operator=(const scoped_transfer_limits&) = delete;

private:
    transfer_limits saved_;
};

}  // namespace networking
