// ModuleAttach: not written yet.
#pragma once
