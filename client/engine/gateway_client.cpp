#include "gateway_client.h"

#include "activity_log.h"
#include "client_settings.h"

namespace hadlex {

const char* VerdictMessage(int) { return ""; }
const char* VerdictLabel(int) { return ""; }

CGatewayClient::CGatewayClient(ClientSettings& settings, ActivityLog& log, NoticeSink* mainWindow)
    : settings_(settings), log_(log), mainWindow_(mainWindow) {
  slotSocket_.fill(-1);
  slotState_.fill(kSlotBroken);
}
CGatewayClient::~CGatewayClient() = default;
void CGatewayClient::SetAdapterSource(std::function<std::vector<AdapterAddress>()> s) { adapterSource_ = std::move(s); }
void CGatewayClient::SetGatewayPort(int port) { port_ = port; }
void CGatewayClient::SetMainWindow(NoticeSink* w) { mainWindow_ = w; }
void CGatewayClient::SelectLocalAddress(int) {}
void CGatewayClient::InitLocalAddress() {}
int CGatewayClient::Connect(int&, std::string_view) { return 0; }
void CGatewayClient::FillPool() {}
void CGatewayClient::StartHeartbeat(std::string_view, int, NoticeSink*) {}
int CGatewayClient::AcquireSlot() { return -1; }
int CGatewayClient::CleanPool() { return 0; }
int CGatewayClient::Exchange(const GatewayFrame&, int, char (&)[256], int& slot) { slot = -1; return -1; }
int CGatewayClient::ParseReply(int, std::string_view, int) { return -1; }
int CGatewayClient::VerifyFile(const VerifyRequest&, int&, int&) { return 1; }
void CGatewayClient::Shutdown() {}
VerifyBody CGatewayClient::BuildVerifyBody(const VerifyRequest&, const std::string&) const { return {}; }
GatewayFrame CGatewayClient::BuildFrame(const VerifyBody&) const { return request_; }
bool CGatewayClient::ReadHead(const VerifyRequest&, std::string&) { return false; }
bool CGatewayClient::HeartbeatRunning() const { return false; }
std::string CGatewayClient::LocalAddress() const { return localAddress_; }
std::array<uint8_t, 4> CGatewayClient::RequestAddress() const { return {}; }
std::vector<AdapterAddress> CGatewayClient::Adapters() const { return adapters_; }
std::array<int, kPoolSize> CGatewayClient::SlotStates() const { return slotState_; }
std::string CGatewayClient::LastReply() const { return lastReply_; }
int CGatewayClient::FillCount() const { return fillCount_; }

}  // namespace hadlex
