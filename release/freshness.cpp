/*
 * Decides whether signed update information is still recent enough to believe. An expiry goes from
 * JSON text through channelExpiry and parseUtcTime into a UtcTime, and checkFreshness compares
 * that with the moment its caller passes in. The clock itself is read only in utcNow, which two
 * shared atomics can pin to a set time.
 */
#include "release/freshness.hpp"

#include <atomic>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "core/failure.hpp"

namespace bwd {
namespace chrono = std::chrono;

namespace {

// Set only by tests, before the code under test runs; read on any thread.
std::atomic<bool> fixed{false};
std::atomic<UtcTime::rep> fixedSeconds{0};

const char* const outOfDate = "The update information is out of date.";

}  // namespace

UtcTime utcNow() {
    if (fixed.load()) return UtcTime(UtcTime::duration(fixedSeconds.load()));
    // The system clock ticks finer than a second; flooring drops the fraction to fit UtcTime.
    return chrono::floor<chrono::seconds>(chrono::system_clock::now());
}

void setUtcNowForTesting(std::optional<UtcTime> now) {
    // The seconds go in before the flag, so a reader that sees the flag newly set also finds the
    // time that belongs to it.
    if (now) fixedSeconds.store(now->time_since_epoch().count());
    fixed.store(now.has_value());
}

UtcTime parseUtcTime(std::string_view text) {
    // Fixed digit counts keep each std::stoi below within range, and regex_match must consume the
    // whole text, so a trailing space fails.
    static const std::regex form("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z");
    std::match_results<std::string_view::const_iterator> parts;
    if (!std::regex_match(text.begin(), text.end(), parts, form)) throw std::runtime_error("Invalid update expiry.");
    auto number = [&](int k) { return std::stoi(parts[k].str()); };
    // Building the date checks nothing: 2026-02-30 gets this far and is turned away by date.ok()
    // below.
    const chrono::year_month_day date{chrono::year(number(1)), chrono::month(static_cast<unsigned>(number(2))),
                                      chrono::day(static_cast<unsigned>(number(3)))};
    const int hours = number(4), minutes = number(5), seconds = number(6);
    // Leap seconds are not written: a publisher's clock gives 59 at most.
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) throw std::runtime_error("Invalid update expiry.");
    return chrono::sys_days(date) + chrono::hours(hours) + chrono::minutes(minutes) + chrono::seconds(seconds);
}

std::string utcTimeText(UtcTime time) {
    // Flooring to the day splits the time in two: 90061 seconds give 1970-01-02 and a rest of 3661
    // seconds, written 01:01:01.
    const chrono::sys_days day = chrono::floor<chrono::days>(time);
    const chrono::year_month_day date(day);
    const chrono::hh_mm_ss<chrono::seconds> clock(time - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text;
}

std::optional<UtcTime> channelExpiry(const nlohmann::json& channel) {
    const auto found = channel.find("expires");
    if (found == channel.end()) return std::nullopt;
    if (!found->is_string()) throw std::runtime_error("Invalid update expiry.");
    return parseUtcTime(found->get<std::string>());
}

void checkFreshness(const nlohmann::json& channel, UtcTime now) {
    // An expiry of 2026-12-25T06:00:00Z still passes at 06:00:00 on the 26th and fails one second
    // later.
    const std::optional<UtcTime> expiry = channelExpiry(channel);
    if (!expiry || now > *expiry + allowedClockSkew) throw Failure(FailureKind::OutOfDate, outOfDate);
}

}  // namespace bwd
