// libusb carries each transfer as it is asked: the read of a reply waits for nothing sooner.
#include "loader/loader.h"

void reply_read_follows(unsigned char /*endpoint*/, int /*length*/) {}
