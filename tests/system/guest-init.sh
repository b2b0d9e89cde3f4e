#!/bin/busybox sh
# shellcheck shell=dash
# The guest's init: brings up the USB host stack and udev, runs kald12-update once with the
# arguments on the kernel command line (kald12_args), or one copy per port named in kald12_ports
# side by side, reports on the console and stops the machine. The host reads everything between the @@kald12 lines.
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/lib/x86_64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mkdir -p /run/lock # as a distribution's boot makes it: kald12-update locks its modules there

# The kernel's modules carry no dependency list here: the order is the dependency order.
for module in usb-common usbcore xhci-hcd xhci-pci; do
    insmod "/lib/modules/$module.ko" || echo "@@kald12 error cannot load $module"
done

# libusb learns of a module that left and came back only from udev's events. kald12_udevd=no
# leaves udevd out, as in a container without one.
if [ "${kald12_udevd:-yes}" != no ]; then
    /lib/systemd/systemd-udevd --daemon --resolve-names=never 2>/dev/null ||
        echo "@@kald12 error udevd did not start"
fi

# Wait until every module attached to the machine is enumerated (kald12_modules, default 1).
attached() {
    grep -l '^04d8$' /sys/bus/usb/devices/*/idVendor 2>/dev/null | wc -l
}
tries=0
while [ "$(attached)" -lt "${kald12_modules:-1}" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
if [ "${kald12_udevd:-yes}" != no ]; then
    udevadm trigger --action=add --subsystem-match=usb
    udevadm settle --timeout=10
fi

if [ -n "${kald12_ports:-}" ]; then
    # One copy per port, side by side, as a production line runs them, all with one report.
    for port in $kald12_ports; do
        # shellcheck disable=SC2086 # the arguments are meant to be split
        /bin/kald12-update --port "$port" --report /run/kald12.json ${kald12_args:-} \
            </dev/null >"/run/copy-$port.out" 2>&1 &
        echo $! >"/run/copy-$port.pid"
    done
    for port in $kald12_ports; do
        wait "$(cat "/run/copy-$port.pid")"
        echo "@@kald12 copy $port status $?"
        sed "s/^/@@kald12 copy $port output /" "/run/copy-$port.out"
    done
    sed 's/^/@@kald12 report /' /run/kald12.json
else
    echo "@@kald12 run kald12-update ${kald12_args:-}"
    # shellcheck disable=SC2086 # the arguments are meant to be split
    /bin/kald12-update ${kald12_args:-} </dev/null
    status=$?
    echo
    echo "@@kald12 status $status"
fi
# What the kernel saw of the modules coming and going, with its times: each arrival has a new
# address.
dmesg | grep -E 'usb [0-9]+-[0-9.]+: (new .*USB device number|USB disconnect)' |
    sed 's/^/@@kald12 kernel /'
echo "@@kald12 end"
reboot -f
