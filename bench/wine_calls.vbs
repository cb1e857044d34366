' The DLL's side of the performance table's Windows figures: a TarvikWS
' object, initialised from the description whose URL is the first argument
' and logged in (the user and company the second and third arguments, the
' password TARVIK_BENCH_PASSWORD in the environment), makes calls on request.
' Wine's script host reads no standard input, so the requests come as files
' in the folder that is the fourth argument: for each request N (from 1) the
' file N.req holds one line,
'
'   escala COUNT    COUNT calls of GetEscala
'   get COUNT       COUNT calls of GetMessage, the body kept in a variable
'   len COUNT       COUNT calls of GetMessage, the body handed on at once
'                   (to Len), so that the script engine makes no copy of it
'   end             the script ends
'
' and the script answers it with N.done, holding the length of the last
' result, once its calls are done. It writes 0.done when it is logged in. A
' failure is written to the answer as "FAIL ...".
Option Explicit

Dim fso, folder, ws, n, request, parts, count, i, result, size, pass

Sub Answer(number, text)
    Dim f
    Set f = fso.CreateTextFile(folder & "\" & number & ".part", True)
    f.WriteLine text
    f.Close
    fso.MoveFile folder & "\" & number & ".part", folder & "\" & number & ".done"
End Sub

Set fso = CreateObject("Scripting.FileSystemObject")
folder = WScript.Arguments(3)
pass = CreateObject("WScript.Shell").Environment("PROCESS")("TARVIK_BENCH_PASSWORD")
Set ws = CreateObject("TarvikWebServices.TarvikWS")
ws.Init WScript.Arguments(0), "rpcrouter"
If Not ws.Authenticate(WScript.Arguments(1), pass, WScript.Arguments(2)) Then
    Answer 0, "FAIL: the login was refused"
    WScript.Quit 1
End If
Answer 0, "ready"
n = 1
Do
    ' (Wine's WScript has no Sleep: the wait spins.)
    Do While Not fso.FileExists(folder & "\" & n & ".req")
    Loop
    Set request = fso.OpenTextFile(folder & "\" & n & ".req", 1)
    parts = Split(request.ReadLine, " ")
    request.Close
    If parts(0) = "end" Then Exit Do
    count = CLng(parts(1))
    On Error Resume Next
    If parts(0) = "escala" Then
        For i = 1 To count
            result = ws.GetEscala("ESVLC2026001")
        Next
        size = Len(result)
    ElseIf parts(0) = "get" Then
        For i = 1 To count
            result = ws.GetMessage("1_1")
        Next
        size = Len(result)
    ElseIf parts(0) = "len" Then
        result = Empty
        For i = 1 To count
            size = Len(ws.GetMessage("1_1"))
        Next
    Else
        Answer n, "FAIL: unknown request " & parts(0)
        WScript.Quit 1
    End If
    If Err.Number <> 0 Then
        Answer n, "FAIL: error " & Err.Number & ": " & Err.Description
        WScript.Quit 1
    End If
    On Error GoTo 0
    Answer n, size
    n = n + 1
Loop
