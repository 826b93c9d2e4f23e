// The rule intake: the daemon's configuration messages applied to the rule
// store (called on the channel thread).
#pragma once

#include "zel_records.h"

// Each takes the 992-byte payload. Results as the message table says.
int receive_firewall_rules(const KernelMessage* msg);
int receive_file_rules(const KernelMessage* msg);
int receive_log_param(const KernelMessage* msg);
int receive_othermonitor_param(const KernelMessage* msg);
int receive_pausemonitor_cmd(const KernelMessage* msg);
int receive_resetconfig_cmd(const KernelMessage* msg);
int receive_network_info(const KernelMessage* msg);
// A body holds 10 terminals, the table 30: the payload's reserved word gives
// the table index of the first record carried. 0 replaces the table; a frame
// whose index equals the current count appends; any other index is ignored
// (-1). A daemon sending at most 10 terminals leaves the word 0 as before.
int receive_terminal_info(const KernelMessage* msg);
int receive_netsegfrobid_info(const KernelMessage* msg);
int receive_netdebug_param(const KernelMessage* msg);
// A hash list in pieces (MSG_HASH_LIST): gathered off the snapshot and
// published once, when its last digest arrived, so a list of any length costs
// one snapshot. A piece out of sequence drops the gathered part (-1); the
// list in force stays until a whole new one arrived.
int receive_hash_list(const KernelMessage* msg);
// Empties every table and setting except the pause and debug switches, the
// wait for a first configuration and zel.conf's unjudged-traffic policy.
// Result 1.
int ResetAllRulesParam();

// The start-up handshake. An attached engine waits for its first whole
// refresh: one whose begin (27) and done (28) frames, carrying the same
// number, both arrived, so a refresh that was already under way when the
// engine started never counts. A begin also re-reads the unjudged-traffic
// policy from zel.conf. A probe (25) is answered with EngineState.
void AwaitConfiguration();
int receive_config_begin(const KernelMessage* msg);
int receive_config_done(const KernelMessage* msg);
int receive_engine_probe(const KernelMessage* msg);
EngineState CurrentEngineState();
