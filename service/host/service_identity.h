// Who the service is to the service manager and the event log.
#pragma once

#include <cstdint>
#include <string_view>

namespace tally::host {

inline constexpr std::string_view kServiceName = "ZqtRpaServer";  // also the event source
inline constexpr std::string_view kDisplayName = "Quorvane RPA server";
inline constexpr std::string_view kDescriptionPrefix =
    "Robotic Process Automation tool developed by ";
// The command word that only rewrites the hosts file; the installed service runs it before
// every start where the manager can (ServiceConfig::pre_start_arguments).
inline constexpr std::string_view kHostsWord = "hosts";
// Written with every event of the service host.
inline constexpr uint32_t eventid = 102937;

}  // namespace tally::host
