#include "KovaReceiptHandler.hpp"

namespace KovaNet {

KovaReceiptHandler::~KovaReceiptHandler() = default;

} // namespace KovaNet
