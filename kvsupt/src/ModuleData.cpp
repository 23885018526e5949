/*
 * Gives attach() and detach() empty bodies, so these versions do nothing.
 */
#include "ModuleData.hpp"

namespace KovaSupport {

ModuleData::~ModuleData() = default;

void ModuleData::attach() {}

void ModuleData::detach() {}

} // namespace KovaSupport
