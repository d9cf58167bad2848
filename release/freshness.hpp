#pragma once

// How long signed update information may be believed. A channel carries its expiry
// ("expires", a UTC time written as 2026-12-25T06:00:00Z) inside its signed
// payload, so that a server which keeps serving an old, validly signed channel
// cannot hide later releases for ever: once the expiry has passed the launcher
// stops believing it and says so.
//
// The member is an addition to the channel, not a new format: `schema` stays as it
// was, and launchers built before it read only the members they know, so they take
// an expiring channel as before and simply never judge its age. A channel without
// `expires` comes only from a publisher that predates it; a launcher that knows
// about expiry treats it as out of date, since nothing bounds how long it may be
// replayed, and `bwd-publish refresh` gives it one.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bwd {

using UtcTime = std::chrono::sys_seconds;

// Players' clocks drift; a channel is believed for this long past its expiry.
inline constexpr std::chrono::hours allowedClockSkew{24};

// What the publisher gives a channel unless told otherwise: long enough to survive
// a missed weekend of scheduled refreshes, short enough to bound a freeze.
inline constexpr std::chrono::hours defaultChannelLifetime{24 * 7};

// The time now, as the checks of freshness see it.
UtcTime utcNow();
// Replaces the clock of utcNow for a test; nullopt restores the system clock.
void setUtcNowForTesting(std::optional<UtcTime> now);

// Reads a UTC time in the one form the channel uses, "YYYY-MM-DDTHH:MM:SSZ";
// anything else fails with "Invalid update expiry.".
UtcTime parseUtcTime(std::string_view text);
// Writes a time in that form.
std::string utcTimeText(UtcTime time);

// The channel's expiry when the document states one well-formed; a channel written
// before channels expired has none. A malformed one fails as parseUtcTime does.
std::optional<UtcTime> channelExpiry(const nlohmann::json& channel);

// Throws a Failure of kind OutOfDate when the channel is past its expiry by more
// than allowedClockSkew at `now`, or states no expiry at all (its freshness cannot
// be known, and an attacker could replay it for ever).
void checkFreshness(const nlohmann::json& channel, UtcTime now);

}  // namespace bwd
