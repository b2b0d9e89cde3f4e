// The usbdevfs ioctls that libusb issues on the module's node, answered from the module model.
// Runs in the thread of the node's module. The program is another process: its URBs and their
// buffers are reached only through umockdev_ioctl_data_resolve, and handed back through set_ptr.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

// linux/usbdevice_fs.h uses the ioctl macros without including their header.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include "emulated_bus.h"
#include "module_results.h"

namespace kald12_umockdev {
namespace {

// The top bit of an endpoint address gives the direction, so these are the two directions of
// endpoint number 1.
constexpr unsigned char ENDPOINT_OUT = 0x01;
constexpr unsigned char ENDPOINT_IN = 0x81;
// The last flag is a promise that answer_ioctl keeps: reaping still works once the module is gone.
constexpr unsigned int CAPABILITIES = USBDEVFS_CAP_BULK_CONTINUATION |
                                      USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Every path through an ioctl ends in one call of succeed or fail, which gives the program its
// answer.
void succeed(UMockdevIoctlClient* client) {
    umockdev_ioctl_client_complete(client, 0, 0);
}
void fail(UMockdevIoctlClient* client, int error) {
    umockdev_ioctl_client_complete(client, -1, error);
}

// Callers test for usb_failure::none first, so the 0 at the end never reaches a program as an
// error.
int errno_of(usb_failure failure) {
    switch (failure) {
    case usb_failure::busy:
        return EBUSY;
    case usb_failure::io:
        return EIO;
    case usb_failure::gone:
        return ENODEV;
    case usb_failure::none:
        break;
    }
    return 0;
}

// The reference points into the resolved data and is good only as long as the slot's urb is held.
usbdevfs_urb& urb_of(const urb_slot& slot) {
    return *reinterpret_cast<usbdevfs_urb*>(slot.urb->data);
}

// An URB without a buffer gives an empty span, so the copying and the length checks treat it as
// zero bytes.
std::span<std::uint8_t> buffer_of(const urb_slot& slot) {
    if (slot.buffer == nullptr) {
        return {};
    }
    return {slot.buffer->data, static_cast<std::size_t>(slot.buffer->data_len)};
}

// Answers the IN URB that waits first, whichever program's it is, if the module has its answer.
void answer_waiting(usb_node& node) {
    using kald12_model::in_end;
    if (!node.reply || node.reply->in == in_end::nothing || node.waiting_in.empty()) {
        return; // nothing to answer: the URB waits until libusb's time-out discards it
    }
    // Copied before the pop, which destroys the queue's own element.
    urb_slot slot = node.waiting_in.front();
    node.waiting_in.pop_front();
    if (node.reply->in == in_end::stalled) {
        slot.status = -EPIPE;
        slot.actual_length = 0;
        tell(node.bus->log, "module %zu stalls its IN endpoint", node.module + 1);
    } else {
        const auto buffer = buffer_of(slot);
        // A 13-byte reply to a 64-byte buffer reports 13. A reply longer than the buffer is cut to
        // fit, and the remainder goes when the reply is reset below.
        const std::size_t length = std::min(node.reply->reply_length, buffer.size());
        std::copy_n(node.reply->reply.begin(), length, buffer.begin());
        slot.status = 0;
        slot.actual_length = static_cast<int>(length);
    }
    // One reply answers one IN URB; the next one waits for another request.
    node.reply.reset();
    // Queued with the program that submitted the URB, so no other program can reap it.
    client_of(node, slot.client).done.push_back(slot);
}

void take_request(usb_node& node, urb_slot& slot) {
    using kald12_model::bus_move;
    emulated_bus& bus = *node.bus;
    kald12_model::module_state& module = bus.modules.at(node.module).state;
    const auto request = buffer_of(slot);
    const kald12_model::transfer_plan plan = kald12_model::handle_request(module, request);
    const kald12_model::request_record& taken = module.log.back();
    const std::string seen = kald12_emu::describe_request(taken);
    bus_module& owner = bus.modules.at(node.module);
    if (!owner.writing_told && taken.mode == kald12_model::module_mode::loader &&
        taken.command == kald12_model::DATA_WRITE_COMMAND) {
        owner.writing_told = true;
        tell_from_ioctl_side(bus, node.module, kald12_emu::bus_event::writing);
    }
    node.reply.reset();
    if (plan.out == kald12_model::out_end::stalled) {
        slot.status = -EPIPE;
        slot.actual_length = 0;
        tell(bus.log, "module %zu stalls request %ld (%s)", node.module + 1, module.requests,
             seen.c_str());
        return;
    }
    slot.status = 0;
    slot.actual_length = static_cast<int>(plan.taken);
    if (plan.taken < request.size()) {
        tell(bus.log, "module %zu takes %zu of the %zu bytes of request %ld", node.module + 1,
             plan.taken, request.size(), module.requests);
    }
    if (plan.then == bus_move::restarts) {
        slot.then = departure::restart;
        slot.leave_after_ms = plan.leave_after_ms;
    } else if (plan.then == bus_move::vanishes) {
        slot.then = departure::vanish;
        tell(bus.log, "module %zu vanishes at request %ld", node.module + 1, module.requests);
    } else if (plan.in == kald12_model::in_end::nothing) {
        tell(bus.log, "module %zu leaves request %ld (%s) unanswered", node.module + 1,
             module.requests, seen.c_str());
    }
    node.reply = plan;
}

void submit(usb_node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    urb_slot slot;
    slot.client = client;
    slot.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (slot.urb == nullptr) {
        fail(client, EFAULT);
        return;
    }
    const usbdevfs_urb& urb = urb_of(slot);
    // Resolving at the offset of the buffer field follows the pointer stored in the program's URB
    // to the data behind it.
    if (urb.buffer_length > 0) {
        slot.buffer = umockdev_ioctl_data_resolve(slot.urb, offsetof(usbdevfs_urb, buffer),
                                                  static_cast<gsize>(urb.buffer_length), nullptr);
    }
    // The ioctl itself still succeeds for such an URB: the program sees the stall in the URB's
    // status when it reaps it.
    if (urb.type != USBDEVFS_URB_TYPE_BULK ||
        (urb.endpoint != ENDPOINT_OUT && urb.endpoint != ENDPOINT_IN)) {
        slot.status = -EPIPE; // the module has nothing else: stall whatever else is asked
        client_of(node, client).done.push_back(slot);
    } else if (urb.endpoint == ENDPOINT_OUT) {
        take_request(node, slot);
        client_of(node, client).done.push_back(slot);
    } else {
        node.waiting_in.push_back(slot);
    }
    // Called after either direction, because the order is free: an IN URB may already be waiting
    // when the request comes, or may be submitted once the reply is ready.
    answer_waiting(node);
    succeed(client);
}

// Hands back the caller's oldest finished URB, one for each call.
void reap(usb_node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::deque<urb_slot>& done = client_of(node, client).done;
    if (done.empty()) {
        // EAGAIN means nothing has finished yet. ENODEV comes only when the module is gone and the
        // queue is empty, so URBs finished before it left are still delivered.
        fail(client, node.gone ? ENODEV : EAGAIN);
        return;
    }
    // Resolved before the slot leaves the queue, so that a failure here doesn't lose a finished
    // URB.
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (pointer == nullptr) {
        fail(client, EFAULT);
        return;
    }
    urb_slot slot = done.front();
    done.pop_front();
    usbdevfs_urb& urb = urb_of(slot);
    urb.status = slot.status;
    urb.actual_length = slot.actual_length;
    // Writes the address of the program's own URB where it asked for it; status and length must be
    // in the URB by then.
    umockdev_ioctl_data_set_ptr(pointer, 0, slot.urb);
    succeed(client);
    g_object_unref(pointer);
    if (slot.then != departure::none) {
        schedule_departure(*node.bus, node, slot.then, slot.leave_after_ms);
    }
    // Last, because urb refers to data that the slot holds.
    forget(slot);
}

// The argument is the URB's address in the program, so it is compared with client_addr and not
// followed. The client must match as well: two programs can have URBs at the same address.
void discard(usb_node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto address = *reinterpret_cast<const gulong*>(arg->data);
    const auto waiting = std::ranges::find_if(node.waiting_in, [&](const urb_slot& slot) {
        return slot.client == client && slot.urb->client_addr == address;
    });
    if (waiting == node.waiting_in.end()) {
        fail(client, EINVAL); // already completed, as the kernel says
        return;
    }
    // The copy has to come before the erase, which invalidates the iterator.
    urb_slot slot = *waiting;
    node.waiting_in.erase(waiting);
    // A discarded URB is still finished through the done queue, and the program has to reap it
    // like any other.
    slot.status = -ENOENT;
    slot.actual_length = 0;
    client_of(node, client).done.push_back(slot);
    succeed(client);
}

// A claimed interface is the claiming program's until it releases it or closes the node; the
// kernel refuses it to any other (libusb: busy).
void claim(usb_node& node, UMockdevIoctlClient* client, bool claiming) {
    const auto failure = node.bus->modules.at(node.module).interface->claim_failure;
    node_client& own = client_of(node, client);
    // Releasing succeeds even if this client holds no claim.
    if (!claiming) {
        own.claimed = false;
        succeed(client);
        return;
    }
    // The caller's own claim doesn't count, so claiming twice from one client succeeds.
    const bool held_elsewhere = std::ranges::any_of(node.clients, [&](const node_client& other) {
        return other.claimed && other.client != client;
    });
    if (failure != usb_failure::none || held_elsewhere) {
        // Another holder takes precedence over a chosen failure: with "--fail-claim io" the answer
        // is EBUSY while another program has the interface, and EIO otherwise.
        fail(client, held_elsewhere ? EBUSY : errno_of(failure));
        return;
    }
    own.claimed = true;
    succeed(client);
}

void answer_ioctl(usb_node& node, UMockdevIoctlClient* client) {
    emulated_bus& bus = *node.bus;
    const bus_module& module = bus.modules.at(node.module);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // These three let a program collect or cancel what it submitted before the module left.
    // Everything else on a departed module gets ENODEV.
    const bool keeps_working = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB ||
                               request == USBDEVFS_DISCARDURB;
    if (node.gone && !keeps_working) {
        fail(client, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (caps == nullptr) {
            fail(client, EFAULT);
            return;
        }
        std::memcpy(caps->data, &CAPABILITIES, sizeof CAPABILITIES);
        succeed(client);
        g_object_unref(caps);
        return;
    }
    case USBDEVFS_SETCONFIGURATION: {
        const auto failure = module.interface->set_configuration_failure;
        if (failure != usb_failure::none) {
            fail(client, errno_of(failure));
            return;
        }
        succeed(client);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        claim(node, client, request == USBDEVFS_CLAIMINTERFACE);
        return;
    // No halt state is kept between URBs, as a stall is only the status of a single one, so there
    // is nothing to clear.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        succeed(client);
        return;
    case USBDEVFS_GETDRIVER:
        fail(client, ENODATA); // no kernel driver is bound to the module
        return;
    case USBDEVFS_SUBMITURB:
        submit(node, client, arg);
        return;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(node, client, arg);
        return;
    case USBDEVFS_DISCARDURB:
        discard(node, client, arg);
        return;
    default:
        tell(bus.log, "module %zu does not know ioctl 0x%lx", node.module + 1, request);
        fail(client, ENOTTY);
        return;
    }
}

} // namespace

gboolean handle_usbfs_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client,
                            gpointer data) {
    auto& node = *static_cast<usb_node*>(data);
    const std::lock_guard guard(*node.lock);
    drop_closed_clients(node);
    answer_ioctl(node, client);
    wake_program(node);
    return TRUE;
}

} // namespace kald12_umockdev
