// Service descriptions and helpers shared by the SOAP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "soap/errors.hpp"
#include "tests/support/error_of.hpp"
#include "util/automation.hpp"

namespace tarvik::soap::test {

// Replaces every occurrence of from by to.
inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// An rpc/encoded description with the platform's shape: port "rpcrouter",
// parameterOrder differing from the message's part order.
inline std::string rpcEncodedWsdl(const std::string& address = "http://127.0.0.1:9/soap/rpcrouter") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<definitions name="Tarvik" targetNamespace="urn:tarvik:wsdl" xmlns="http://schemas.xmlsoap.org/wsdl/"
  xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="urn:tarvik:wsdl"
  xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <message name="AuthenticateIn">
    <part name="esnif" type="xsd:string"/><part name="user" type="xsd:string"/><part name="pass" type="xsd:string"/>
  </message>
  <message name="AuthenticateOut"><part name="return" type="xsd:string"/></message>
  <message name="GetMessageIn">
    <part name="token" type="xsd:string"/><part name="esnif" type="xsd:string"/><part name="trkId" type="xsd:string"/>
  </message>
  <message name="GetMessageOut"><part name="return" type="xsd:string"/></message>
  <portType name="TarvikPort">
    <operation name="Authenticate" parameterOrder="user pass esnif">
      <input message="tns:AuthenticateIn"/><output message="tns:AuthenticateOut"/>
    </operation>
    <operation name="GetMessage">
      <input message="tns:GetMessageIn"/><output message="tns:GetMessageOut"/>
    </operation>
  </portType>
  <binding name="TarvikBinding" type="tns:TarvikPort">
    <soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="Authenticate">
      <soap:operation soapAction="urn:tarvik#Authenticate"/>
      <input><soap:body use="encoded" namespace="urn:tarvik" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
      <output><soap:body use="encoded" namespace="urn:tarvik" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></output>
    </operation>
    <operation name="GetMessage">
      <soap:operation soapAction="urn:tarvik#GetMessage"/>
      <input><soap:body use="encoded" namespace="urn:tarvik" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
      <output><soap:body use="encoded" namespace="urn:tarvik" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></output>
    </operation>
  </binding>
  <service name="TarvikService">
    <port name="rpcrouter" binding="tns:TarvikBinding"><soap:address location=")" +
           address + R"("/></port>
  </service>
</definitions>
)";
}

// A document/literal description, SOAP 1.1 or 1.2: "Echo" wrapped (its
// element's type a named complex type), "Shout" bare.
inline std::string documentWsdl(bool soap12 = false, const std::string& address = "http://127.0.0.1:9/doc") {
    std::string w = R"(<?xml version="1.0"?>
<wsdl:definitions targetNamespace="urn:doc" xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
  xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:d="urn:doc" xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <wsdl:types>
    <xs:schema targetNamespace="urn:doc" elementFormDefault="qualified">
      <xs:complexType name="EchoType"><xs:sequence>
        <xs:element name="first" type="xs:string"/><xs:element name="second" type="xs:string" form="unqualified"/>
      </xs:sequence></xs:complexType>
      <xs:element name="Echo" type="d:EchoType"/>
      <xs:element name="EchoResponse"><xs:complexType><xs:sequence>
        <xs:element name="EchoResult" type="xs:string" nillable="true"/>
      </xs:sequence></xs:complexType></xs:element>
      <xs:element name="ShoutIn" type="xs:string"/>
      <xs:element name="ShoutOut" type="xs:string"/>
    </xs:schema>
  </wsdl:types>
  <wsdl:message name="EchoIn"><wsdl:part name="parameters" element="d:Echo"/></wsdl:message>
  <wsdl:message name="EchoOut"><wsdl:part name="parameters" element="d:EchoResponse"/></wsdl:message>
  <wsdl:message name="ShoutRequest"><wsdl:part name="text" element="d:ShoutIn"/></wsdl:message>
  <wsdl:message name="ShoutReply"><wsdl:part name="text" element="d:ShoutOut"/></wsdl:message>
  <wsdl:portType name="DocPort">
    <wsdl:operation name="Echo"><wsdl:input message="d:EchoIn"/><wsdl:output message="d:EchoOut"/></wsdl:operation>
    <wsdl:operation name="Shout"><wsdl:input message="d:ShoutRequest"/><wsdl:output message="d:ShoutReply"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="DocBinding" type="d:DocPort">
    <soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="Echo"><soap:operation soapAction="urn:doc/Echo"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input><wsdl:output><soap:body use="literal"/></wsdl:output>
    </wsdl:operation>
    <wsdl:operation name="Shout"><soap:operation soapAction="urn:doc/Shout"/>
      <wsdl:input><soap:body use="literal"/></wsdl:input><wsdl:output><soap:body use="literal"/></wsdl:output>
    </wsdl:operation>
  </wsdl:binding>
  <wsdl:service name="DocService">
    <wsdl:port name="DocSoap" binding="d:DocBinding"><soap:address location=")" +
                    address + R"("/></wsdl:port>
  </wsdl:service>
</wsdl:definitions>
)";
    if (soap12) w = replaced(w, "http://schemas.xmlsoap.org/wsdl/soap/", "http://schemas.xmlsoap.org/wsdl/soap12/");
    return w;
}

using tarvik::test::errorOf;

inline std::string describe(const AutomationError& e) { return toUtf8(e.description()); }

}  // namespace tarvik::soap::test
