' The demo session through the COM component, as a VBScript program drives
' it: two companies log in, one sends the other a message, the other lists
' and fetches it, queries port documents and makes a generic call; then a
' rejected login and a failing fetch show the errors a caller reads.
' Argument: the WSDL URL of the platform simulator. The passwords are read
' from the files named by TARVIK_DEMO_ANA_FILE and TARVIK_DEMO_BRUNO_FILE.
' The last line printed is "DEMO COMPLETE".
Option Explicit

Dim url, shell, fso, ana, bruno, util, n, i, count, trkId, body

url = WScript.Arguments(0)
Set shell = CreateObject("WScript.Shell")
Set fso = CreateObject("Scripting.FileSystemObject")

Function PasswordFrom(variable)
    Dim f
    Set f = fso.OpenTextFile(shell.ExpandEnvironmentStrings("%" & variable & "%"), 1)
    PasswordFrom = f.ReadLine
    f.Close
End Function

Sub Show(label, value)
    WScript.Echo "  " & label & ": " & value
End Sub

' Prints the error that the last call raised, after On Error Resume Next.
Sub ShowError(what)
    WScript.Echo "  " & what & " -> Err.Number " & Err.Number
    WScript.Echo "     Err.Source      " & Err.Source
    WScript.Echo "     Err.Description " & Err.Description
    Err.Clear
End Sub

WScript.Echo "== CreateObject(""TarvikWebServices.TarvikWS""), Init, Authenticate"
Set ana = CreateObject("TarvikWebServices.TarvikWS")
ana.Init url, "rpcrouter"
ana.SetSleepReintentos 0
Show "ana logs in for A12345674", ana.Authenticate("ana", PasswordFrom("TARVIK_DEMO_ANA_FILE"), "A12345674")
Show "token", ana.getTokenSeguridad()

Set bruno = CreateObject("TarvikWebServices.TarvikWS")
bruno.Init url, "rpcrouter"
bruno.SetSleepReintentos 0
Show "bruno logs in for B87654321", bruno.Authenticate("bruno", PasswordFrom("TARVIK_DEMO_BRUNO_FILE"), "B87654321")

WScript.Echo "== SendMessage"
body = "UNH+1+IFTMIN:D:04A:UN'BGM+610+ORD2026-0077+9'FTX+AAI+++Caf" & Chr(233) & " de Colombia'UNT+4+1'"
n = ana.SendMessage("B87654321", "IFTMIN", body, "EDIFACT")
Show "message number", n

WScript.Echo "== GetPendingMessagesStringDate, the list, GetMessage"
count = bruno.GetPendingMessagesStringDate("20000101000000")
Show "pending", count
Show "last sync", bruno.LastSyncString & " (" & bruno.LastSyncDate & ")"
For i = 1 To count
    trkId = bruno.ListPendingTrkIdItem(i)
    Show "entry " & i, bruno.ListPendingFullItem(i)
    Show "  body of " & trkId, bruno.GetMessage(trkId)
Next
Show "GetMessageByLong " & n, bruno.GetMessageByLong(n)

WScript.Echo "== Port documents and the generic call"
Show "GetEscala", Replace(bruno.GetEscala("ESVLC26001"), vbLf, " / ")
Show "GetImportManifest", Replace(bruno.GetImportManifest("ESVLC26001"), vbLf, " / ")
Show "GetEntregueseAdmitase", Replace(bruno.GetEntregueseAdmitase("A", "B87654321", "2026000456", "TGHU7654321"), vbLf, " / ")
Show "GetGenericWS", Replace(bruno.GetGenericWS("TARIFAS", "", "", ""), vbLf, " / ")

WScript.Echo "== Util"
Set util = CreateObject("TarvikWebServices.Util")
Show "Encode64(""abc"")", util.Encode64("abc")
Show "Base64Decode(""YWJj"")", util.Base64Decode("YWJj")
Show "DateToString(#3/14/2011 4:30:45 PM#)", util.DateToString(#3/14/2011 4:30:45 PM#)
Show "StrToDate(""20110314163045"")", util.StrToDate("20110314163045")

WScript.Echo "== What errors look like"
Dim intruder
Set intruder = CreateObject("TarvikWebServices.TarvikWS")
intruder.Init url, "rpcrouter"
intruder.SetSleepReintentos 0
On Error Resume Next
intruder.Authenticate "bruno", "not-the-password", "B87654321"
ShowError "a rejected login"
body = bruno.GetMessage("999999_1")
ShowError "a message that does not exist"
body = bruno.ListPendingFullItem(count + 1)
ShowError "ListPendingFullItem beyond the end"
On Error GoTo 0

WScript.Echo "DEMO COMPLETE"
