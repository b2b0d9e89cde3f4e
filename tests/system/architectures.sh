# shellcheck shell=bash
# shellcheck disable=SC2034 # the settings are read by the scripts that source this
# The guests of the system tests, one per Debian architecture: what prepare-guest.sh fetches and
# how run_scenario.sh boots it. Source it, then call guest_architecture ARCH.

# Sets, for the architecture named (amd64, arm64 or armhf):
#   GUEST_TRIPLET      the multiarch folder of its libraries (lib/TRIPLET)
#   GUEST_KERNEL_META  Debian's package that stands for its current kernel
#   GUEST_QEMU         QEMU and its words for the machine, the processor and the firmware
#   GUEST_CONSOLE      the kernel's name of the serial console that the machine's first port is
# Returns 1 for an architecture that has no guest.
guest_architecture() {
  case $1 in
  amd64)
    GUEST_TRIPLET=x86_64-linux-gnu
    GUEST_KERNEL_META=linux-image-amd64
    # qboot starts the uncompressed kernel (prepare-guest.sh extracts it) at its PVH entry.
    GUEST_QEMU=(qemu-system-x86_64 -accel tcg -cpu qemu64 -bios /usr/share/qemu/qboot.rom)
    GUEST_CONSOLE=ttyS0
    ;;
  arm64)
    GUEST_TRIPLET=aarch64-linux-gnu
    GUEST_KERNEL_META=linux-image-arm64
    # The kernel's Image boots without a firmware file. cortex-a57 rather than max: max's
    # pointer authentication costs much time under TCG.
    GUEST_QEMU=(qemu-system-aarch64 -M virt -accel tcg -cpu cortex-a57)
    GUEST_CONSOLE=ttyAMA0
    ;;
  armhf)
    GUEST_TRIPLET=arm-linux-gnueabihf
    # The LPAE kernel: the virt machine's PCI controller lies above 4 GiB.
    GUEST_KERNEL_META=linux-image-armmp-lpae
    GUEST_QEMU=(qemu-system-arm -M virt -accel tcg -cpu cortex-a15)
    GUEST_CONSOLE=ttyAMA0
    ;;
  *) return 1 ;;
  esac
}
