#!/bin/busybox sh
# shellcheck shell=dash
# The guest's init: brings up the USB host stack and udev, runs kald12-update once with the
# arguments on the kernel command line (kald12_args), or one copy per port named in kald12_ports
# side by side, or a second copy while the first holds its module (kald12_second=yes), reports
# on the console and stops the machine. The host reads everything between the @@kald12 lines.
/bin/busybox --install -s /bin
# The libraries' one folder, lib/TRIPLET of the guest's architecture.
for folder in /lib/*-linux-gnu*/; do
    LD_LIBRARY_PATH=${folder%/}
done
export PATH=/bin LD_LIBRARY_PATH
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
chmod 1777 /tmp
# As a distribution's boot makes it, everyone's. kald12_folders=shut makes /run/lock root's
# 0755, systemd's own default, and /tmp read-only: no folder that every user may write.
if [ "${kald12_folders:-open}" = shut ]; then
    mkdir -m 0755 /run/lock
    mount -t tmpfs -o ro,mode=1777 tmp /tmp
else
    mkdir -m 1777 /run/lock
fi
# A user besides root, for a copy of the program as another user would run it.
echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
echo 'operator:x:1000:1000:operator:/:/bin/sh' >>/etc/passwd
printf 'root:x:0:\noperator:x:1000:\n' >/etc/group

# The kernel's modules carry no dependency list here: the order is the dependency order.
for module in $(cat /lib/modules/order); do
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
    # One copy per port, side by side, as a production line runs them, all with one report. The
    # copies are told apart by number: two may be aimed at one port.
    number=0
    for port in $kald12_ports; do
        number=$((number + 1))
        # shellcheck disable=SC2086 # the arguments are meant to be split
        /bin/kald12-update --port "$port" --report /run/kald12.json ${kald12_args:-} \
            </dev/null >"/run/copy-$number.out" 2>&1 &
        echo $! >"/run/copy-$number.pid"
    done
    for copy in $(seq "$number"); do
        wait "$(cat "/run/copy-$copy.pid")"
        echo "@@kald12 copy $copy status $?"
        sed "s/^/@@kald12 copy $copy output /" "/run/copy-$copy.out"
    done
    sed 's/^/@@kald12 report /' /run/kald12.json
elif [ "${kald12_second:-no}" = yes ]; then
    # The first copy, root's, waits at its first prompt, its input held open, until a second
    # copy with the same arguments has tried the same module: another user's, with a runtime
    # directory of its own, as from a desktop session. Then the first copy's input ends and it
    # goes on.
    mkfifo /run/keys
    # shellcheck disable=SC2086
    /bin/kald12-update ${kald12_args:-} </run/keys >/run/first.out 2>&1 &
    first=$!
    exec 3>/run/keys
    # The kernel's list of Unix sockets shows the lock's socket once the first copy holds it,
    # and the first copy's descriptors show that it is theirs.
    held=no tries=0
    while [ $tries -lt 300 ] && kill -0 $first 2>/dev/null; do
        inode=$(awk '$8 == "@kald12-update/1-1" { print $7 }' /proc/net/unix)
        for descriptor in /proc/$first/fd/*; do
            if [ -n "$inode" ] && [ "$(readlink "$descriptor")" = "socket:[$inode]" ]; then
                held=yes
            fi
        done
        [ $held = yes ] && break
        sleep 0.1
        tries=$((tries + 1))
    done
    echo "@@kald12 first holds its lock: $held"
    mkdir -m 0700 /run/user /run/user/1000
    chown 1000:1000 /run/user/1000
    # shellcheck disable=SC2086
    su operator -c "XDG_RUNTIME_DIR=/run/user/1000 /bin/kald12-update ${kald12_args:-}" \
        </dev/null >/run/second.out 2>&1
    echo "@@kald12 second status $?"
    echo "@@kald12 second copy's user: $(su operator -c 'id -u')"
    sed 's/^/@@kald12 second output /' /run/second.out
    echo "@@kald12 files made: $(find /run/lock /tmp /run/user/1000 -mindepth 1 | tr '\n' ' ')"
    exec 3>&-
    wait $first
    status=$?
    echo "@@kald12 run kald12-update ${kald12_args:-}"
    cat /run/first.out
    echo
    echo "@@kald12 status $status"
else
    echo "@@kald12 run kald12-update ${kald12_args:-}"
    # shellcheck disable=SC2086 # the arguments are meant to be split
    /bin/kald12-update ${kald12_args:-} </dev/null
    status=$?
    echo
    echo "@@kald12 status $status"
    # A run given --report /run/kald12.json (the station's units) shows its records.
    if [ -f /run/kald12.json ]; then
        sed 's/^/@@kald12 report /' /run/kald12.json
    fi
fi
# What the kernel saw of the modules coming and going, with its times: each arrival has a new
# address.
dmesg | grep -E 'usb [0-9]+-[0-9.]+: (new .*USB device number|USB disconnect)' |
    sed 's/^/@@kald12 kernel /'
echo "@@kald12 end"
reboot -f
