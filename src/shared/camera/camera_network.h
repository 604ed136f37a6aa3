#pragma once
// The network adapters as the wired camera setup sees them: the inventory of
// the physical adapters that are up, its diagnosis for the setup page, and
// the one change ever made, a static IPv4 address without gateway on one
// Ethernet adapter in a directly connected camera's /24. Nothing else (the
// default route, DNS, Wi-Fi, firewall) is ever touched.
//
// Refusals, an elevated run past its deadline included, are InvalidValue
// with the readable Spanish message the setup shows; failing to read the
// adapters or to start the elevated run is another kind (OsError), which the
// setup words itself.
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/network_adapters.h"

namespace zivora::camera {

// The inventory: one row {id, name, wired, wireless, addresses: [{ip,
// prefix}], gateways, dhcp} per physical adapter that is up, at most 64.
json::Value snapshot(platform::NetworkAdapters& adapters);

// {interfaces: [{id, name, addresses}], issues: [{code, message}],
// wifiPreserved: true} for an inventory.
json::Value diagnosis(const json::Value& rows);

// The canonical text of a camera's private IPv4 address (not the first or
// last of its /24).
std::string private_address(const json::Value& value);

// The ready answer when the chosen adapter is already on the camera's
// network, else the plan {ready: false, interfaceId, interfaceName,
// cameraIp, address, prefix: 24, dhcp, before}. Changes nothing.
json::Value prepare(const json::Value& rows, const json::Value& interface_id,
                    const json::Value& camera_ip);

// Carries out a plan in one elevated run (one consent prompt), which checks
// the plan again against the adapters as they are once the rights are given,
// adds the address, waits for it to become usable and takes it back when it
// does not; the run ends at the latest 90 s after the call began. Then
// confirms the address with a fresh inventory.
json::Value apply_wired(platform::NetworkAdapters& adapters, platform::Elevation& elevation,
                        const json::Value& plan);

// The elevated side of apply_wired, on the arguments apply_wired hands over
// (which it checks again itself; it does nothing but this one change).
// Returns the JSON text {"outcome": ...} for apply_wired to read.
std::string wired_change(platform::NetworkAdapters& adapters,
                         const std::vector<std::string>& arguments);

// The hidden service running wired_change on this computer's adapters, for
// the command line as the entry point leaves it; writes the result on the
// standard output.
void wired_change_service(const std::vector<std::string>& command_line);

}  // namespace zivora::camera
