// The metrics endpoint of zel_usock: GET /metrics in the Prometheus text
// format, on [metrics] listen:port (loopback by default). One thread serves up
// to 64 connections at once, each within its own 2-second time-out, so a
// silent or half-sent request delays no other scrape.
#pragma once

#include <string>

#include "zel_conf.h"

// Everything the endpoint shows: zel_daemon_*, zel_engine_*, export queues.
std::string RenderMetrics(const zel::Conf& conf);

// 0 serving (or switched off), -1 the address could not be bound (a debug
// log line says why). The thread runs until StopMetricsServer.
int StartMetricsServer(const zel::Conf& conf);
void StopMetricsServer();
// The bound port (tests bind port 0); 0 when not serving.
int MetricsServerPort();
