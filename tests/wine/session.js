// A session through TarvikWebServices.TarvikWS and .Util from JScript, against
// the platform simulator whose WSDL URL is the first argument. Prints
// "ALL CHECKS PASSED" last when every check held.
var failures = 0;
function check(ok, what) {
    if (!ok) {
        WScript.Echo("FAIL: " + what);
        failures++;
    }
}
// The automation error number of a caught error: the low word of a
// control-facility failure code, any other code as it is.
function errorNumber(e) {
    var n = e.number;
    if (n < 0) n += 0x100000000;
    return (Math.floor(n / 0x10000) == 0x800A) ? (n & 0xFFFF) : n;
}
function expectError(f, number, description, what) {
    try {
        f();
        check(false, what + ": no error");
    } catch (e) {
        check(errorNumber(e) == number, what + ": number " + errorNumber(e) + ", expected " + number);
        if (description !== null)
            check(e.description == description, what + ": description [" + e.description + "]");
    }
}

var url = WScript.Arguments(0);
var ws = new ActiveXObject("TarvikWebServices.TarvikWS");
var u = new ActiveXObject("TarvikWebServices.Util");

check(ws.Authenticate("ana", "ana-sim-1", "A12345674") == false, "Authenticate before Init");
ws.Init(url, "rpcrouter");
ws.SetReintentos(1);
ws.SetSleepReintentos(0);

expectError(function () { ws.Authenticate("ana", "wrong", "A12345674"); }, 1,
            "10|Invalid user or password", "a rejected login");
check(ws.Authenticate("ana", "ana-sim-1", "A12345674") == true, "ana logs in");
check(ws.getTokenSeguridad().length == 48, "a 48-digit token");

var n = ws.SendMessage("B87654321", "IFTSTA", "estado del contenedor", "XML");
check(n > 0, "SendMessage returns the message number");

var b = new ActiveXObject("TarvikWebServices.TarvikWS");
b.Init(url, "");
b.SetReintentos(1);
check(b.Authenticate("bruno", "bruno-sim-2", "B87654321"), "bruno logs in");
var count = b.GetPendingMessagesStringDate("20000101000000");
check(count >= 1 && count == b.ListPendingCount, "pending messages listed");
var found = 0;
for (var i = 1; i <= count; i++)
    if (b.ListPendingTrkIdItem(i) == n + "_1") found = i;
check(found > 0, "the sent message is pending");
if (found > 0) {
    check(b.ListPendingFullItem(found) == n + "_1.IFTSTA.XML.A12345674", "the full entry");
    check(b.GetMessage(b.ListPendingTrkIdItem(found)) == "estado del contenedor", "GetMessage");
    check(b.GetMessageByLong(n) == "estado del contenedor", "GetMessageByLong with a JScript number");
}
// A JScript number where a 16-bit position is declared; text works as well.
expectError(function () { b.ListPendingFullItem(count + 1); }, 2, "", "beyond the end");
check(b.ListPendingFullItem("1") == b.ListPendingFullItem(1), "a position as text");

check(ws.GetEntregueseAdmitase("E", "A12345674", "2026000123", "").indexOf("2026000123") >= 0,
      "the delivery order, any reference");
check(ws.GetImportManifest("ESVLC26001").length > 0, "the import manifest");
check(ws.GetGenericWS("ECHO", "a;b", "", "") == "a;b", "the generic call");
expectError(function () { ws.GetGenericWS("NOSUCH", "", "", ""); }, 1, "41|Unknown function",
            "an unknown generic function");

// Automation coercion of JScript numbers to the declared 16-bit count. The
// server answers with the dispatch failure code; a script engine may show it
// as it is or as its own error number.
function expectDispatchError(f, code, number, what) {
    try {
        f();
        check(false, what + ": no error");
    } catch (e) {
        var n = errorNumber(e);
        check(n == code || n == number, what + ": number " + n + ", expected " + code + " or " + number);
    }
}
var DISP_E_TYPEMISMATCH = 0x80020005, DISP_E_OVERFLOW = 0x8002000A, DISP_E_BADPARAMCOUNT = 0x8002000E;
expectDispatchError(function () { ws.SetReintentos(40000); }, DISP_E_OVERFLOW, 6, "a count beyond 16 bits");
expectDispatchError(function () { ws.SetSleepReintentos(-32769); }, DISP_E_OVERFLOW, 6, "a pause below 16 bits");
expectDispatchError(function () { ws.SetReintentos("many"); }, DISP_E_TYPEMISMATCH, 13, "a count that is no number");
expectDispatchError(function () { ws.SetReintentos(); }, DISP_E_BADPARAMCOUNT, 450, "a missing argument");

var s = ws.soap;
check(s === ws.GetSOAP(), "soap and GetSOAP give the same object");
ws.SetTimeout(45);
check(s.ConnectorProperty("Timeout") == 45000, "SetTimeout through ConnectorProperty");
check(s.GenericWS(ws.getTokenSeguridad(), "A12345674", "ECHO", "js", "", "") == "00|js",
      "an operation called by name on the client");

check(u.Encode64("abc") == "YWJj", "Encode64");
check(u.Base64Decode("YWJj") == "abc", "Base64Decode");
check(u.Encode64(123) == "MTIz", "Encode64 of a number");
check(u.DateToString(u.StrToDate("20110314163045")) == "20110314163045", "a date round trip");
expectError(function () { u.StrToDate("2011-03-14"); }, 13, null, "a bad date text");

WScript.Echo(failures == 0 ? "ALL CHECKS PASSED" : failures + " CHECKS FAILED");
