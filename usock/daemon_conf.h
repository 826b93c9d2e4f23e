// The daemon's configuration (zel.conf), set once at start. Kept apart from
// main_u so that the supervisor can link it without the daemon's start-up.
#pragma once

#include "zel_conf.h"

const zel::Conf& ZelConf();
// Also hands the settings to the database layer, the debug log and the channel.
void SetZelConf(const zel::Conf& conf);
