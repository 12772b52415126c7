var config = {
    MAX_WIDTH: 580,
    MAX_HEIGHT: 623,
    // The messaging domain every Jabber ID ends with (the build's constant).
    XMPP_DOMAIN: '@HV_XMPP_DOMAIN@'
};
