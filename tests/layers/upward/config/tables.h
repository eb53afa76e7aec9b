// A file of the config layer that reaches up into ui: the layer check must
// name this line.
#pragma once
#include "ui/pages.h"
