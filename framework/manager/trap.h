// The manager's trap relay: a trap mail (command 25) from an agent goes to
// every configured mail command, over the SMUX session as an
// enterprise-specific trap, and as a packet to the remote management board
// driver (/dev/rcard).
#pragma once
#include <cstddef>

#include "platform/smux/smux.h"
#include "vnl/mail.h"
#include "vnl/registry.h"

// The text to every mail command of the configuration, in file order; the
// first failure stops the walk. 0, or -1 when one failed.
int mail_trap_text(const char *text);

// Append one varbind to the list; 0 or -1.
int build_varbind_sysname(smux_varbind **list);
int build_varbind(smux_varbind **list, const registry_object *object, const registry_item *item,
                  const unsigned char *value);

// Generic trap 6 with the trap number as specific code; 0 or -1.
int send_smux_trap(long trap_number, smux_varbind *list);
int send_ppp_trap(long trap_number, smux_varbind *list);

// The board trap packet for the list: head, trap fields and as many varbinds
// as fit in `size` bytes (at most KCB_TRAP_PACKET_SIZE). Varbinds without a
// board encoding (NULL and the types the board does not know) are left out;
// an OBJECT IDENTIFIER value takes 4 bytes per sub-identifier. Returns the
// packet length (0 when size is below the head).
std::size_t build_ppp_packet(long trap_number, const smux_varbind *list, unsigned char *packet,
                             std::size_t size);

// The received trap mail is sound: its item indices and some text lie within
// the `length` bytes received (counted from the record's start). On success
// *text is the trap text (NUL-terminated inside the record).
bool trap_mail_ok(const trap_request *mail, std::size_t length, const char **text);

// Tests only: forget the node name, the host value and set the board mark again.
void trap_relay_reset();
