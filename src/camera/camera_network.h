#pragma once
// The network adapters as the wired camera setup sees them: the inventory of
// the physical adapters that are up, its diagnosis for the setup page, and
// the one change ever made, a static IPv4 address without gateway on one
// Ethernet adapter in a directly connected camera's /24. Nothing else (the
// default route, DNS, Wi-Fi, firewall) is ever touched.
//
// Refusals are InvalidValue with the readable Spanish message the setup
// shows; failing to run an outside program and running past its time limit
// are other kinds (OsError), which the setup words itself.
#include <string>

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

// Carries out a plan: checks it again against the present adapters, adds
// the address with the rights it needs, waits for it to become usable and
// confirms it with a fresh inventory. Blocks for up to two minutes.
json::Value apply_wired(platform::NetworkAdapters& adapters, const json::Value& plan);

}  // namespace zivora::camera
