// Stand-in for the target's SNMP command-line tools getone and setany: one
// request to an SNMP agent, the answer printed as "Name:", "Type:" and
// "Value:" lines (Value on a line of its own, never the first).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// "1.3.6.1..." or a leading base name ("enterprises.48391.2.0", "sysDescr.0").
bool parse_oid_text(const std::string &text, std::vector<unsigned long> *oid);

// The agent a host argument stands for: the loopback names mean the local
// SNMP daemon at VARNEL_SNMP_ADDR (default 127.0.0.1:161).
std::string snmp_peer_for(const std::string &host);

struct snmp_binding {
    std::string oid;    // dotted
    char type;          // set: i u s x o a t c g
    std::string value;  // set only
};

// program: "getone" or "setany" (message prefix); set false: GET. Prints the
// answer on out, errors on err; returns the exit status (0 with values).
int snmp_query(const char *program, const std::string &host, const std::string &community,
               const std::vector<snmp_binding> &bindings, bool set, FILE *out, FILE *err);
