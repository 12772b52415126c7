-- A user directory for tests: jabber:iq:search with data forms, as a component beside the user
-- host. The form offers a search text and the parts of a profile to look in; the answer lists
-- every account of the user host whose stored vCard (or account name) contains the text.

local st = require "util.stanza";
local jid_join = require "util.jid".join;
-- An account name is a user id with the characters a user part cannot hold escaped (XEP-0106).
local jid_unescape = require "util.jid".unescape;
local usermanager = require "core.usermanager";
local storagemanager = require "core.storagemanager";

local xmlns_search = "jabber:iq:search";
local xmlns_data = "jabber:x:data";
local user_host = module:get_option_string("search_user_host", (module.host:gsub("^[^.]+%.", "")));

local vcards;
local function vcard_store()
	if not vcards then
		vcards = storagemanager.open(user_host, "vcard");
	end
	return vcards;
end

-- Children are looked up by name alone: stored vCards differ in how they carry the namespace.
local function child(tag, name)
	if not tag then return nil; end
	for _, c in ipairs(tag.tags) do
		if c.name == name then return c; end
	end
end

local function text(tag, ...)
	for _, name in ipairs({ ... }) do
		tag = child(tag, name);
	end
	return tag and tag:get_text() or "";
end

local scopes = { "Username", "Name", "Email" };

local function search_form()
	local x = st.stanza("x", { xmlns = xmlns_data, type = "form" })
		:tag("title"):text("User Directory Search"):up()
		:tag("instructions"):text("Enter a text and pick where to look for it."):up()
		:tag("field", { var = "FORM_TYPE", type = "hidden" }):tag("value"):text(xmlns_search):up():up()
		:tag("field", { var = "search", type = "text-single", label = "Search" }):up();
	for _, scope in ipairs(scopes) do
		x:tag("field", { var = scope, type = "boolean", label = scope }):tag("value"):text("1"):up():up();
	end
	return x;
end

local reported = { "jid", "Username", "fn", "first", "last", "nick", "email", "bday", "ctry", "locality", "orgname" };

-- The row of one account: what its vCard says, with the account's own names.
local function row_of(username)
	local stored = vcard_store():get(username);
	local vcard = stored and st.deserialize(stored) or nil;
	return {
		jid = jid_join(username, user_host);
		Username = jid_unescape(username);
		fn = text(vcard, "FN");
		first = text(vcard, "N", "GIVEN");
		last = text(vcard, "N", "FAMILY");
		nick = text(vcard, "NICKNAME");
		email = text(vcard, "EMAIL", "USERID");
		bday = text(vcard, "BDAY");
		ctry = text(vcard, "ADR", "CTRY");
		locality = text(vcard, "ADR", "LOCALITY");
		orgname = text(vcard, "ORG", "ORGNAME");
	};
end

local function contains(haystack, needle)
	return haystack:lower():find(needle, 1, true) ~= nil;
end

local function matches(row, needle, wanted)
	if needle == "" or needle == "*" then return true; end
	if wanted.Username and contains(row.Username, needle) then return true; end
	if wanted.Name and (contains(row.fn, needle) or contains(row.first, needle) or contains(row.last, needle)
		or contains(row.nick, needle)) then
		return true;
	end
	if wanted.Email and contains(row.email, needle) then return true; end
	return false;
end

local offered = { FORM_TYPE = true, search = true, Username = true, Name = true, Email = true };

-- The submitted values; nil when the form names a field that the service does not offer.
local function submitted(x)
	local values = {};
	for field in x:childtags("field") do
		local var = field.attr.var;
		if not var or not offered[var] then return nil; end
		values[var] = field:get_child_text("value") or "";
	end
	return values;
end

local function is_true(value)
	return value == "1" or value == "true";
end

local function results(values)
	local needle = (values.search or ""):lower();
	local wanted, any = {}, false;
	for _, scope in ipairs(scopes) do
		wanted[scope] = is_true(values[scope]);
		any = any or wanted[scope];
	end
	if not any then
		for _, scope in ipairs(scopes) do wanted[scope] = true; end
	end

	local names = {};
	for username in usermanager.users(user_host) do
		names[#names + 1] = username;
	end
	table.sort(names);

	local x = st.stanza("x", { xmlns = xmlns_data, type = "result" })
		:tag("field", { var = "FORM_TYPE", type = "hidden" }):tag("value"):text(xmlns_search):up():up()
		:tag("reported");
	for _, name in ipairs(reported) do
		x:tag("field", { var = name, type = "text-single", label = name }):up();
	end
	x:up();
	for _, username in ipairs(names) do
		local row = row_of(username);
		if matches(row, needle, wanted) then
			x:tag("item");
			for _, name in ipairs(reported) do
				x:tag("field", { var = name }):tag("value"):text(row[name]):up():up();
			end
			x:up();
		end
	end
	return x;
end

module:hook("iq/host/" .. xmlns_search .. ":query", function(event)
	local origin, stanza = event.origin, event.stanza;
	if stanza.attr.type == "get" then
		origin.send(st.reply(stanza):tag("query", { xmlns = xmlns_search }):add_child(search_form()));
		return true;
	end
	local x = stanza.tags[1]:get_child("x", xmlns_data);
	if not x or x.attr.type ~= "submit" then
		origin.send(st.error_reply(stanza, "modify", "bad-request", "A submitted data form is needed"));
		return true;
	end
	local values = submitted(x);
	if not values then
		origin.send(st.error_reply(stanza, "modify", "bad-request", "The form names a field this service does not offer"));
		return true;
	end
	origin.send(st.reply(stanza):tag("query", { xmlns = xmlns_search }):add_child(results(values)));
	return true;
end);
