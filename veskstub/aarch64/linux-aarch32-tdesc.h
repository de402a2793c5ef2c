// The one description shared by every 32-bit (compat) process.
#ifndef VESKSTUB_AARCH64_LINUX_AARCH32_TDESC_H
#define VESKSTUB_AARCH64_LINUX_AARCH32_TDESC_H

#include "veskstub/model/tdesc.h"

// Created on first use, never freed.
const target_desc *aarch32_linux_read_description ();

#endif
