#pragma once

// The engine classes whose objects the page receives through the web channel, registered so
// that they can travel as results of invokable methods.
class ScriptTypes {
public:
    static void registerScriptTypes();
};
