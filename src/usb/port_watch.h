// What the station sees of the modules at their ports: hotplug events of a libusb context of its
// own, as they come, and fresh looks at the bus. Hotplug events can be missed (udev's socket can
// overflow when a hub full of modules resets), so every decision to serve a module rests on a
// fresh look: a new libusb context scans the system when it starts, whatever events were lost,
// and is given back at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <libusb.h>

#include "usb/module_discovery.h"
#include "usb/module_port.h"

// A module that arrived at a port or left it.
struct port_event {
    module_port port;
    std::uint8_t address = 0;
    bool arrived = false;
};

// Events that arrive between two looks at them; more in one go count as missed.
constexpr std::size_t PORT_EVENT_ROOM = 64;
// libusb watches a few descriptors of its own for its events.
constexpr std::size_t MOST_WATCH_DESCRIPTORS = 8;

struct port_watch {
    libusb_context* context = nullptr;
    bool hotplug = false; // libusb tells arrivals and departures on this system
    libusb_hotplug_callback_handle callback = 0;
    std::array<port_event, PORT_EVENT_ROOM> events{};
    std::size_t event_count = 0;
    bool events_missed = false; // more arrived than there was room for: look afresh
    std::array<int, MOST_WATCH_DESCRIPTORS> descriptors{};
    std::size_t descriptor_count = 0;
};

// Starts libusb's context and its hotplug events for the module's ids. False when libusb could
// not start.
bool start_port_watch(port_watch& watch);
void stop_port_watch(port_watch& watch);

// Has libusb handle what its descriptors hold, without waiting: the events that came since the
// last call are then in watch.events (watch.event_count of them).
void take_port_events(port_watch& watch);

// A fresh look: a libusb context of its own, started for it, lists the modules. False when libusb
// could not start or list.
bool look_afresh(module_listing& listing);
