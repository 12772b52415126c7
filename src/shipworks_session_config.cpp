/*
 * Defines the preferences interface's constructor and virtual destructor, both defaulted.
 */
#include "shipworks_session_config.h"

shipworks_session_config::shipworks_session_config() = default;

shipworks_session_config::~shipworks_session_config() = default;
