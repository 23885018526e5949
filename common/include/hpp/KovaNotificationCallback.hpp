// KovaNotificationCallback: not written yet.
#pragma once
